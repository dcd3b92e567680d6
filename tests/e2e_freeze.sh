#!/usr/bin/env bash
# The program is frozen (SIGSTOP, then SIGCONT) twice in an exam: 20 s, then
# 30 s, as a swap storm or a stuck desktop would hold it. Its capture process
# goes on reading the sound server meanwhile (the server itself would keep
# only 23.8 s of the exam's sound) and keeps what the program has not taken:
# neither hold may cost anything. The file, read second by second by ffmpeg,
# is as long as the time it was open, with the tone in every second, and the
# stop reports nothing missing.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-gaps.sh"

hold() { # seconds: prints when the hold began and ended, in recording time
    local from to
    from="$(since_start)"
    kill -STOP "$E2E_PID"
    sleep "$1"
    kill -CONT "$E2E_PID"
    to="$(since_start)"
    echo "$from $to"
}

start_program 3
login 20240306 周杰
begin_recording
pgrep -P "$E2E_PID" -x oer-capture >/dev/null || fail "no capture process under the program"
wait_until 6
read -r first_from first_to < <(hold 20)
wait_until "$(add "$first_to" 6)"
read -r second_from second_to < <(hold 30)
wait_until "$(add "$second_to" 8)"
kill -0 "$E2E_PID" 2>/dev/null || fail "the program ended"
[ -s "$OER_BOX_LOG" ] && fail "a box was shown before the stop: $(cat "$OER_BOX_LOG")"
stop_by_button
echo "held ${first_from}-${first_to} s and ${second_from}-${second_to} s; open $E2E_OPEN s"

# A box of the stop would hold the window open: the exit fails then.
close_window 口语录音考试工具
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"
echo "boxes:"; sed 's/^/  /' "$OER_BOX_LOG"
[ "$(box_count)" = 1 ] || fail "the stop showed $(tail -n 1 "$OER_BOX_LOG")"
check_seconds "$E2E_FILE" "$E2E_OPEN"
echo "1 passed, 0 failed"
