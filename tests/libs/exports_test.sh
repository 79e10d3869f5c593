#!/bin/sh
# exports_test.sh <nm> <list dir> <name>=<library>...
#
# Each library must export exactly the names its callers know: the names of
# <list dir>/<name>.exports, one a line. The dynamic symbols the library
# defines are compared without their version suffixes ("@@NODE", "@NODE")
# and without the version node itself, which nm lists as an absolute symbol
# at 0. Every library is checked and each difference is printed.
set -u
nm=$1
lists=$2
shift 2
work=$(mktemp -d "${TMPDIR:-/tmp}/exports.XXXXXX") || exit 99
trap 'rm -rf "$work"' EXIT
status=0
for arg in "$@"; do
  name=${arg%%=*}
  lib=${arg#*=}
  if ! "$nm" -D --defined-only "$lib" >"$work/nm" 2>&1; then
    echo "$name: cannot list $lib:" >&2
    cat "$work/nm" >&2
    status=1
    continue
  fi
  awk '!($2 == "A" && $1 ~ /^0+$/) { sub(/@.*/, "", $3); print $3 }' "$work/nm" |
    sort -u >"$work/actual"
  grep -v -e '^#' -e '^$' "$lists/$name.exports" | sort -u >"$work/expected"
  if diff "$work/expected" "$work/actual" >"$work/diff"; then
    echo "$name: exports as expected"
  else
    echo "$name: exports differ from $name.exports (< missing, > extra):" >&2
    grep '^[<>]' "$work/diff" >&2
    status=1
  fi
done
exit $status
