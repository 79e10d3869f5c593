#!/bin/sh
# oldrev_symbols_test.sh: no program links both SDK revisions. The programs
# of the older revision (PelcAdmin, the test management daemon) contain the
# session ping's requester, and every other program contains none of the
# older revision's own functions (sdk/zaric_oldrev.h,
# securechannel/vix_oldrev.h). The programs of the older revision also
# contain none of the functions only the current build defines, so that a
# program linking both builds fails either way. The SDK's functions have C++
# linkage, so the names are matched demangled.
#
# Usage: oldrev_symbols_test.sh <source dir> --old <program>... --current <program>...
# (empty words are skipped)
set -u
src=$1
shift

# The older revision's own functions. Each must still be declared in one of
# the two headers, so that a renamed function cannot drop out of the check.
names="zaric_create_entity_type zaric_ping_peer zaric_get_ping_dg_id zaric_session_state
zaric_get_own_entity zaric_get_entity_env zaric_get_entity_hook_by_idx
zaric_entity_foreach_session zaric_set_session_timeout zaric_set_session_timeout_handler
dg_alloc dg_get_type zaric_map_event_id zaric_add_vix_rule zaric_vix_session_check
zaric_vix_get_vix_method zaric_vix_get_vix_service zaric_vix_get_peer_cert_hash"

# Functions only the current build defines: its environment-wide entity
# rules (securechannel/vix_glue_rules.cc). Its start-up (sdk/zaric_init.cc)
# defines only functions the older build replaces under the same names.
later="zaric_create_and_add_vix_rule zaric_delete_and_destroy_vix_rule"

status=0
for n in $names; do
  if ! grep -q "[ *]$n(" "$src/sdk/zaric_oldrev.h" "$src/securechannel/vix_oldrev.h"; then
    echo "FAIL: $n is not declared in the older revision's headers"
    status=1
  fi
done
for n in $later; do
  if ! grep -q "[ *]$n(" "$src/securechannel/vix_glue.h"; then
    echo "FAIL: $n is not declared in securechannel/vix_glue.h"
    status=1
  fi
done

# defined <program>: the demangled names of the functions it defines, one per
# line, without their parameter lists; fails when nm does (a program nm
# cannot read must not pass as one without the older revision).
defined() {
  table=$(nm -C --defined-only "$1") || return 1
  printf '%s\n' "$table" | sed -n 's/^[0-9a-f]* [TtWw] \([A-Za-z_][A-Za-z0-9_:]*\)(.*/\1/p' | sort -u
}

mode=
checked=0
for arg in "$@"; do
  case $arg in
    --old) mode=old; continue ;;
    --current) mode=current; continue ;;
    # A program not built in this tree (bench off).
    '') continue ;;
  esac
  if [ ! -f "$arg" ]; then
    echo "FAIL: $arg was not built"
    status=1
    continue
  fi
  syms=$(defined "$arg") || { echo "FAIL: nm $arg"; status=1; continue; }
  checked=$((checked + 1))
  found=
  for n in $names; do
    if printf '%s\n' "$syms" | grep -qx "$n"; then
      found="$found $n"
    fi
  done
  name=$(basename "$arg")
  if [ "$mode" = old ]; then
    case " $found " in
      *" zaric_ping_peer "*) echo "ok: $name contains the older revision:$found" ;;
      *) echo "FAIL: $name lacks zaric_ping_peer"; status=1 ;;
    esac
    for n in $later; do
      if printf '%s\n' "$syms" | grep -qx "$n"; then
        echo "FAIL: $name contains the current build's $n"
        status=1
      fi
    done
  else
    if [ -n "$found" ]; then
      echo "FAIL: $name contains the older revision's functions:$found"
      status=1
    else
      echo "ok: $name contains none of the older revision's functions"
    fi
  fi
done
if [ "$checked" -eq 0 ]; then
  echo "FAIL: no program checked"
  status=1
fi
exit $status
