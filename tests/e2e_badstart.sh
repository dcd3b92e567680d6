#!/usr/bin/env bash
# Starts that cannot create the recording file: (a) a program folder that is
# read-only, (b) a name that makes the file name longer than the filesystem
# allows. Each start must show the error box ("Cannot create file ...") and
# leave the window idle: the start button works again (a second start says
# the same), nothing is created or changed in the folder, closing the window
# ends the program with status 0 (a window that thinks it records would
# refuse to close), and a later recording in the same folder works: in the
# same run once the folder is writable again (a), in the next run with a
# shorter name (b).
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-gaps.sh"

passed=0
listing() { (cd "$E2E_APP_DIR" && find . -printf '%p %s %T@\n' | sort); }

# Two starts in a row, each with the error box and nothing else.
start_fails_twice() { # case
    local boxes
    window 口语录音考试工具 >/dev/null
    sleep 0.5
    for attempt in 1 2; do
        focus 口语录音考试工具
        xdotool key alt+r
        answer_boxes_through "$attempt" "Cannot create file" 15
        boxes="$(box_count)"
        [ "$boxes" = "$attempt" ] || fail "$1: start $attempt showed $boxes boxes in all"
        sed -n "${attempt}p" "$OER_BOX_LOG" | grep -q $'^3\t[^\t]*\t[^\t]*（Cannot create file' \
            || fail "$1: start $attempt did not show the error box"
    done
    sleep 2 # a timer left running would show itself now
    [ "$(box_count)" = 2 ] || fail "$1: more boxes after the failed starts: $(cat "$OER_BOX_LOG")"
    echo "$1: $(sed -n 1p "$OER_BOX_LOG" | cut -f3)"
}

close_and_exit() { # case
    local boxes
    boxes="$(box_count)"
    close_window 口语录音考试工具
    wait_exit 20
    [ "$E2E_STATUS" = 0 ] || fail "$1: exit status $E2E_STATUS"
    [ "$(box_count)" = "$boxes" ] || fail "$1: closing showed a box: $(tail -n 1 "$OER_BOX_LOG")"
}

# About three seconds recorded and stopped with alt+s and OK; the file and
# its fixed-path copy hold them.
record_briefly() { # case
    local file open boxes
    boxes="$(box_count)"
    begin_recording
    file="$E2E_FILE"
    sleep 3
    focus 口语录音考试工具
    xdotool key alt+s
    answer_boxes_through $((boxes + 1)) "录音考试正在进行，您要终止录音考试吗？" 10
    open="$(recording_open)"
    # A box of the stop would hold the window open: the exit fails then.
    close_and_exit "$1"
    [ "$(box_count)" = $((boxes + 1)) ] || fail "$1: the stop showed $(tail -n 1 "$OER_BOX_LOG")"
    cmp -s "$file" "$E2E_APP_DIR/mymp3/mp3record.mp3" || fail "$1: the fixed-path copy is missing or differs"
    check_mp3 "$file" "$(add "$open" -0.5)" "$(add "$open" 0.5)"
}

new_box_log() {
    export OER_BOX_LOG="$E2E_WORK/boxes-$1.log"
    : >"$OER_BOX_LOG"
}

# (a) The program folder is mounted read-only (as root, permissions alone
# would not stop the program). It is large enough for the disk-space guard
# to let a five-minute exam try (a tmpfs takes memory only for what it holds).
if mount_tmpfs readonly $(($(stat -c %s "$E2E_PROGRAM") + 80 * 1024 * 1024)); then
    E2E_APP_DIR="$E2E_WORK/readonly"
    cp "$E2E_PROGRAM" "$E2E_APP_DIR/"
    mount -o remount,ro "$E2E_APP_DIR" || fail "cannot remount the program folder read-only"
    new_box_log read-only
    before="$(listing)"
    start_program 5
    login 20240305 孙丽
    start_fails_twice read-only
    [ "$before" = "$(listing)" ] || fail "read-only: the program folder changed: $(listing)"
    mount -o remount,rw "$E2E_APP_DIR" || fail "cannot make the program folder writable again"
    record_briefly read-only
    passed=$((passed + 1))
else
    skipped="read-only program folder: mounting is not allowed here"
fi

# (b) A name of 300 characters: the file name passes the 255-byte limit.
E2E_APP_DIR="$(new_program_folder longname)"
new_box_log long-name
before="$(listing)"
start_program 5
E2E_TYPE_DELAY=5 login 20240306 "$(printf 'abcdefghij%.0s' $(seq 1 30))"
start_fails_twice long-name
close_and_exit long-name
[ "$before" = "$(listing)" ] || fail "long-name: the program folder changed: $(listing)"
start_program 5
login 20240306 周杰
record_briefly long-name
passed=$((passed + 1))

echo "$passed passed, 0 failed"
[ -z "${skipped:-}" ] || skip "$skipped"
