#!/usr/bin/env bash
# The program is frozen (SIGSTOP, then SIGCONT) twice in an exam: 20 s, then
# 30 s, as a swap storm or a stuck desktop would hold it. The sound server
# keeps what it captured meanwhile, up to its record queue (PulseAudio grants
# 4 MiB, 23.8 s of the exam's sound): the 20 s hold must cost nothing, the
# 30 s hold at most its last seconds, which the recording fills with silence
# in their place and the stop reports. The file, read second by second by
# ffmpeg, is as long as the time it was open, with the tone in every second
# outside that gap.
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
wait_until 6
read -r first_from first_to < <(hold 20)
wait_until "$(add "$first_to" 6)"
read -r second_from second_to < <(hold 30)
wait_until "$(add "$second_to" 8)"
kill -0 "$E2E_PID" 2>/dev/null || fail "the program ended"
[ -s "$OER_BOX_LOG" ] && fail "a box was shown before the stop: $(cat "$OER_BOX_LOG")"
stop_by_button
echo "held ${first_from}-${first_to} s and ${second_from}-${second_to} s; open $E2E_OPEN s"

# PulseAudio keeps 23.8 s: the 30 s hold may lose its end, and nothing else.
answer_boxes_through 2 "录音文件可能不完整" 20 || true
echo "boxes:"; sed 's/^/  /' "$OER_BOX_LOG"
sleep 1
close_window 口语录音考试工具
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"

if grep -qF "录音从" "$OER_BOX_LOG"; then
    read_gap
    case "$GAP_CAUSE" in *"声音服务器的缓存已满"*) ;; *) fail "unexpected cause: $GAP_CAUSE" ;; esac
    # The loss lies at the end of the second hold (the server kept its start).
    awk -v s="$GAP_START" -v l="$GAP_LENGTH" -v a="$second_from" -v b="$second_to" \
        'BEGIN { exit !(s >= a + 15 && s + l <= b + 1.5 && s + 1 + l >= b - 1.5 && l <= 10) }' ||
        fail "the gap ($GAP_START s, $GAP_LENGTH s) is not the end of the hold $second_from-$second_to s"
    check_seconds "$E2E_FILE" "$E2E_OPEN" "$GAP_START" "$GAP_LENGTH"
else
    check_seconds "$E2E_FILE" "$E2E_OPEN"
fi
echo "1 passed, 0 failed"
