#!/usr/bin/env bash
# The real program's reading of its exam-length argument, as a shell passes
# it: huge, empty, blank, not valid UTF-8, several arguments, and Qt's own
# options, which count as the first argument when they come first. Then the
# folder argument of --deliver, the start-up box for a target with a password
# in it, and a password keeping the program out of core dumps.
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

# --deliver and its folder argument: anything that is not an existing folder
# is refused with the usage text, before any settings are read or any queue
# is made (a run with a target would make one in whatever folder it got).
work="$(mktemp -d /tmp/oer-arguments.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/cwd/--help" "$work/folder" "$work/share" "$work/config/oral-exam-recorder"
printf '[collection]\ntarget=%s\n' "$work/share" >"$work/config/oral-exam-recorder/oral-exam-recorder.ini"
: >"$work/file"
deliver() { # expected-status usage|no-usage, arguments...
    local status="$1" usage="$2" got out
    shift 2
    checks=$((checks + 1))
    out="$(cd "$work/cwd" && XDG_CONFIG_HOME="$work/config" XDG_CONFIG_DIRS="$work/config" \
        timeout 20 "$program" --deliver "$@" 2>&1)"
    got=$?
    if [ "$got" != "$status" ] || { [ "$usage" = usage ] && ! grep -q "^usage: oral-exam-recorder --deliver" <<<"$out"; } ||
        { [ "$usage" = no-usage ] && grep -q "^usage:" <<<"$out"; }; then
        printf 'FAIL: --deliver %q -> status %s, expected %s with %s:\n%s\n' "$*" "$got" "$status" "$usage" "$out"
        failures=$((failures + 1))
    fi
}
deliver 2 usage ''
deliver 2 usage ' '
deliver 2 usage --help
deliver 2 usage -x
deliver 2 usage "$work/missing"
deliver 2 usage "$work/file"
deliver 2 usage "$work/folder" "$work/folder"
left="$(cd "$work" && find . -newer "$work/file")"
checks=$((checks + 1))
if [ -n "$left" ] || [ -e /.delivery-queue ]; then
    echo "FAIL: --deliver with bad arguments left: $left $(ls -d /.delivery-queue 2>/dev/null)"
    failures=$((failures + 1))
fi
# Accepted folders: an empty queue in each, done at once.
deliver 0 no-usage "$work/folder"
deliver 0 no-usage ./--help
checks=$((checks + 1))
if [ ! -d "$work/folder/.delivery-queue" ] || [ ! -d "$work/cwd/--help/.delivery-queue" ]; then
    echo "FAIL: --deliver did not work the folders it was given"
    failures=$((failures + 1))
fi

# The start-up box for settings that cannot be used: a malformed target with a
# password in it is named, never shown. The program waits in the box (no
# display to answer it), so it is ended once the box is logged.
startup_box() { # settings-text
    mkdir -p "$work/box/config/oral-exam-recorder" "$work/box/app"
    printf '%s\n' "$1" >"$work/box/config/oral-exam-recorder/oral-exam-recorder.ini"
    : >"$work/box/boxes.log"
    # A copy of the program that the other user may run wherever the build is.
    [ -x "$work/bin/oral-exam-recorder" ] || install -D -m 755 "$program" "$work/bin/oral-exam-recorder"
    chmod -R a+rwX "$work"
    local run=()
    # As root every process is root's: run as nobody to see /proc turn root's.
    if [ "$(id -u)" = 0 ]; then run=(setpriv --reuid=nobody --regid=nogroup --clear-groups); fi
    (cd "$work/box/app" && HOME="$work/box" XDG_CONFIG_HOME="$work/box/config" XDG_CONFIG_DIRS="$work/box/config" \
        OER_BOX_LOG="$work/box/boxes.log" exec "${run[@]}" timeout 60 "$work/bin/oral-exam-recorder" 7 >"$work/box/out.log" 2>&1) &
    box_pid=$!
    for _ in $(seq 1 300); do
        [ -s "$work/box/boxes.log" ] && break
        sleep 0.1
    done
    # box_pid is timeout's own; the program is its child.
    box_owner="$(stat -c %u "/proc/$(pgrep -P "$box_pid" | head -n 1)/status" 2>/dev/null)"
    kill -TERM "$box_pid" 2>/dev/null
    wait "$box_pid" 2>/dev/null
}
secret=pw-secret-4711
for target in "http://u:$secret@[bad/x" "https://u:$secret@dav.example:port/x" "u:$secret@dav.example/x"; do
    checks=$((checks + 1))
    startup_box "$(printf '[collection]\ntarget=%s' "$target")"
    if ! grep -q "\[collection\] target" "$work/box/boxes.log" ||
        grep -qF -e "$secret" -e "@" "$work/box/boxes.log" "$work/box/out.log"; then
        printf 'FAIL: start-up box for target %q:\n%s%s\n' "$target" "$(cat "$work/box/boxes.log")" "$(cat "$work/box/out.log")"
        failures=$((failures + 1))
    fi
done

# A process that holds a password stays out of core dumps: the files of its
# /proc folder then belong to root whoever runs it.
nobody="$(id -u nobody)"
for password in "" "$secret"; do
    checks=$((checks + 1))
    startup_box "$(printf '[station]\nnam=x\n[collection]\ntarget=/nonexistent\npassword=%s' "$password")"
    expected="$([ -n "$password" ] && echo 0 || { [ "$(id -u)" = 0 ] && echo "$nobody" || id -u; })"
    if [ "$box_owner" != "$expected" ]; then
        echo "FAIL: password '${password:+set}': /proc of the program owned by uid '$box_owner', expected $expected"
        failures=$((failures + 1))
    fi
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failed"
    exit 1
fi
echo "$checks passed, 0 failed"
