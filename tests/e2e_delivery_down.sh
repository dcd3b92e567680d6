#!/usr/bin/env bash
# The server is down for the whole exam; "Cancel" on the end-of-exam prompt
# keeps the program open. The server comes up 20 s after the stop and the
# running program delivers the recording; closing the window afterwards
# leaves nothing behind (no detached run, since nothing is pending).
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-delivery.sh"

webdav_start
write_settings
dav down
start_program 1
login 20240305 周杰
file="$(start_recording)"
wait_box "录音考试结束，需要打开录音文件检查吗？" 90
stopped="$(now)"
answer_box Confirm Escape
until awk -v a="$stopped" -v b="$(now)" 'BEGIN { exit !(b - a >= 20) }'; do sleep 0.2; done
kill -0 "$E2E_PID" 2>/dev/null || fail "the program ended after Cancel"
[ "$(job_state "$file")" = pending ] || fail "the job says $(job_state "$file") while the server is down"
dav up >/dev/null 2>&1 || fail "the WebDAV server did not come back"
wait_delivered "$file" 75
for _ in $(seq 1 100); do [ "$(job_state "$file")" = verified ] && break; sleep 0.1; done
[ "$(job_state "$file")" = verified ] || fail "the job says $(job_state "$file")"
[ "$(box_count)" = 1 ] || fail "a box was shown for the delivery: $(cat "$OER_BOX_LOG")"
close_window 口语录音考试工具
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"
sleep 1
[ -z "$(deliverer_pid)" ] || fail "a --deliver run started with nothing pending"
[ ! -e "$E2E_WORK/app/.delivery-queue/deliver.log" ] || fail "a --deliver run was started: $(cat "$E2E_WORK/app/.delivery-queue/deliver.log")"
echo "1 passed, 0 failed"
