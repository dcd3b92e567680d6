#!/usr/bin/env bash
# The real program's reading of its exam-length argument, as a shell passes
# it: huge, empty, blank, not valid UTF-8, several arguments, and Qt's own
# options, which count as the first argument when they come first.
set -u
program="$1"
export QT_QPA_PLATFORM=offscreen OER_EXIT_WHEN_LOGIN_SHOWN=1
failures=0
checks=0
check() { # expected-line, arguments...
    local expected="$1"; shift
    local got
    checks=$((checks + 1))
    got="$(timeout 20 "$program" "$@" 2>/dev/null | head -n 1)"
    if [ "$got" != "$expected" ]; then
        printf 'FAIL: args %q -> %q, expected %q\n' "$*" "$got" "$expected"
        failures=$((failures + 1))
    fi
}
check "duration 5 [5]"
check "duration 7 [7]" 7
check "duration 3 [3]" 3 9
check "duration 7 [+7]" +7
check "duration 30 [\$1E]" '$1E'
check "duration 7 [ 7]" ' 7'
check "duration 5 [5]" ''
check "duration 5 [5]" '   '
check "duration 5 [5]" '7 '
check "duration 5 [5]" 0
check "duration 5 [5]" -3
check "duration 5 [5]" 99999999999999999999999999
check "duration 5 [5]" "$(head -c 100000 /dev/zero | tr '\0' '9')"
check "duration 5 [5]" $'\xff\xfe7'
check "duration 5 [5]" $'7\xc3'
check "duration 5 [5]" $'\xef\xbc\x97'
check "duration 35791394 [35791394]" 35791394
check "duration 5 [5]" 35791395
check "duration 5 [5]" -reverse 7
check "duration 5 [5]" -style fusion 7
check "duration 5 [5]" -platform offscreen 7
check "duration 7 [7]" 7 -reverse
check "duration 7 [7]" 7 -style fusion
if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "$checks passed, 0 failed"
