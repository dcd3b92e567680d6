#!/usr/bin/env bash
# The sound server is killed 10 s into an exam (as a crash would end it) and
# started again 5 s later. The program must find the same source again by
# itself and go on recording into the same file: one file, as long as the
# time open, the outage silent and reported, the tone before and after it.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-gaps.sh"

private_sound_server

start_program 1
login 20240308 郑强
begin_recording
wait_until 10
killed_at="$(since_start)"
kill -KILL "$(cat "$server_dir/server.pid")" || fail "cannot kill the server"
wait_until "$(add "$killed_at" 5)"
server start 2>/dev/null || fail "the sound server did not start again"
back_at="$(since_start)"
wait_until "$(add "$back_at" 10)"
kill -0 "$E2E_PID" 2>/dev/null || fail "the program ended"
[ -s "$OER_BOX_LOG" ] && fail "a box was shown before the stop: $(cat "$OER_BOX_LOG")"
stop_by_button
echo "server killed at $killed_at s, back (with its tone) at $back_at s; open $E2E_OPEN s"
answer_boxes_through 2 "录音文件可能不完整" 20
echo "boxes:"; sed 's/^/  /' "$OER_BOX_LOG"
close_window 口语录音考试工具
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"

[ "$(find "$E2E_WORK/app" -maxdepth 1 -name '*.Mp3' | wc -l)" = 1 ] || fail "not one recording file"
read_gap
case "$GAP_CAUSE" in 与声音服务器的连接中断*) ;; *) fail "unexpected cause: $GAP_CAUSE" ;; esac
# From the kill until the new server's tone reached the program (the start
# script waits for the tone; the program tries again once a second).
awk -v s="$GAP_START" -v l="$GAP_LENGTH" -v a="$killed_at" -v b="$back_at" \
    'BEGIN { exit !(s <= a && s + 1 >= a - 0.6 && s + l >= a + 4.5 && s + l <= b + 1.6) }' ||
    fail "the gap ($GAP_START s, $GAP_LENGTH s) is not the outage $killed_at-$back_at s"
check_seconds "$E2E_FILE" "$E2E_OPEN" "$GAP_START" "$GAP_LENGTH"
cmp -s "$E2E_FILE" "$E2E_WORK/app/mymp3/mp3record.mp3" || fail "the fixed-path copy differs from the recording"
echo "1 passed, 0 failed"
