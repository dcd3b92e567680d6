#!/usr/bin/env bash
# The server is down for the whole exam and "OK" on the end-of-exam prompt
# ends the program at once. A detached `--deliver` run takes over; the server
# comes up 20 s after the stop, and the recording arrives with no further
# start of the program; the run then ends by itself.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-delivery.sh"

webdav_start
write_settings
dav down
start_program 1
login 20240304 孙丽
file="$(start_recording)"
wait_box "录音考试结束，需要打开录音文件检查吗？" 90
stopped="$(now)"
answer_box Confirm Return
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"
for _ in $(seq 1 50); do [ -n "$(deliverer_pid)" ] && break; sleep 0.1; done
deliverer="$(deliverer_pid)"
[ -n "$deliverer" ] || fail "no --deliver run after the program ended"
[ "$(job_state "$file")" = pending ] || fail "the job says $(job_state "$file")"

until awk -v a="$stopped" -v b="$(now)" 'BEGIN { exit !(b - a >= 20) }'; do sleep 0.2; done
running "$deliverer" || fail "the --deliver run ended while the server was down"
dav up >/dev/null 2>&1 || fail "the WebDAV server did not come back"
up="$(now)"
wait_delivered "$file" 75
echo "arrived $(awk -v a="$up" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }') s after the server came up"
for _ in $(seq 1 100); do running "$deliverer" || break; sleep 0.1; done
running "$deliverer" && fail "the --deliver run goes on with an empty queue"
[ "$(job_state "$file")" = verified ] || fail "the job says $(job_state "$file")"
echo "--- deliver.log"; cat "$E2E_WORK/app/.delivery-queue/deliver.log"
grep -qF "$OER_WEBDAV_PASSWORD" "$E2E_WORK/app/.delivery-queue/deliver.log" && fail "the password is in the log"
echo "1 passed, 0 failed"
