#!/bin/sh
# Runs one test command with its own temporary state directories.
base=$(mktemp -d "${TMPDIR:-/tmp}/zaric-test.XXXXXX") || exit 99
mkdir -p "$base/registry" "$base/lock" "$base/sdk" "$base/tmp"
ZARIC_REGISTRY_DIR="$base/registry"
ZARIC_LOCK_DIR="$base/lock"
ZARICDIR="$base/sdk"
TMPDIR="$base/tmp"
export ZARIC_REGISTRY_DIR ZARIC_LOCK_DIR ZARICDIR TMPDIR
"$@"
rc=$?
rm -rf "$base"
exit $rc
