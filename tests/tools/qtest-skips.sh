#!/usr/bin/env bash
# Runs a Qt Test suite and passes its status on; a suite that passed but
# skipped a test function (QSKIP: what this machine does not allow, such as
# mounting) ends with 77, which ctest shows as skipped (SKIP_RETURN_CODE in
# tests/CMakeLists.txt) rather than as passed.
#   qtest-skips.sh suite [arguments...]
set -uo pipefail
out="$(mktemp /tmp/oer-qtest.XXXXXX)"
trap 'rm -f "$out"' EXIT
"$@" 2>&1 | tee "$out"
status=${PIPESTATUS[0]}
# Qt Test's status counts failures: 77 of them are no skip.
[ "$status" -ne 77 ] || status=1
if [ "$status" -eq 0 ] && grep -q '^SKIP   : ' "$out"; then
    echo "qtest-skips: $(grep -c '^SKIP   : ' "$out") test function(s) skipped; the suite counts as skipped"
    exit 77
fi
exit "$status"
