#!/usr/bin/env bash
# The capture process stops answering mid-exam (SIGSTOP: alive, holding its
# socket, saying nothing), and stays so. The window must not go quiet about
# it: the banner shows that no sound arrives; the stop, which the process
# does not answer, ends it and starts another after at most 10 s, and the file
# keeps the exam's length: the tone up to the hold, silence from there to the
# stop, and the stop says when, how long and why.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-gaps.sh"

start_program 1
login 20240308 郑洁
begin_recording
capture="$(pgrep -P "$E2E_PID" -x oer-capture)" || fail "no capture process under the program"
wait_until 8
held_at="$(since_start)"
kill -STOP "$capture"
wait_until "$(add "$held_at" 6)"
stop_by_button
echo "capture process held from $held_at s; open $E2E_OPEN s"
answer_boxes_through 2 "录音文件可能不完整" 30
echo "boxes:"; sed 's/^/  /' "$OER_BOX_LOG"
grep -qF "秒没有声音" "$OER_BOX_LOG" || fail "the time without sound is not listed with the alarm's spans"
running "$capture" && fail "the held capture process $capture is still there"
close_window 口语录音考试工具
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"

read_gap
[ "$GAP_CAUSE" = "录音进程没有响应，已重新启动" ] || fail "unexpected cause: $GAP_CAUSE"
# The report gives the start in whole seconds: the end may lie up to a second
# before the stop.
awk -v s="$GAP_START" -v l="$GAP_LENGTH" -v a="$held_at" -v o="$E2E_OPEN" \
    'BEGIN { exit !(s <= a && s + 1 >= a - 0.6 && s + l >= o - 1.7 && s + l <= o + 0.7) }' ||
    fail "the gap ($GAP_START s, $GAP_LENGTH s) is not the hold from $held_at s to the stop at $E2E_OPEN s"
check_seconds "$E2E_FILE" "$E2E_OPEN" "$GAP_START" "$GAP_LENGTH"
echo "1 passed, 0 failed"
