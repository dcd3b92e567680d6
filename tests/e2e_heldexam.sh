#!/usr/bin/env bash
# The program is held (SIGSTOP, then SIGCONT) for 30 s in a one-minute exam.
# The exam must end by the clock the window shows, at 61 s, not 30 s later
# after the timer ticks it missed; the file holds the tone of the whole 61 s
# (the capture process kept the held time's sound), and the manifest says
# the time was up.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-gaps.sh"

start_program 1
login 20240309 何静
begin_recording
pgrep -P "$E2E_PID" -x oer-capture >/dev/null || fail "no capture process under the program"
wait_until 15
held_from="$(since_start)"
kill -STOP "$E2E_PID"
sleep 30
kill -CONT "$E2E_PID"
held_to="$(since_start)"
echo "held ${held_from}-${held_to} s"

question="录音考试结束，需要打开录音文件检查吗？"
for _ in $(seq 1 1200); do
    grep -qF -- "$question" "$OER_BOX_LOG" && break
    sleep 0.05
done
asked_at="$(since_start)"
grep -qF -- "$question" "$OER_BOX_LOG" || fail "no end of the exam by $asked_at s"
echo "the end of the exam was asked at $asked_at s"
# The stop comes at 61 s; the question follows once the file is closed.
awk -v t="$asked_at" 'BEGIN { exit !(t >= 60.9 && t <= 64.0) }' ||
    fail "the exam ended at $asked_at s, not at 61 s by the clock"
E2E_OPEN="$(recording_open)"
answer_box Confirm Escape
python3 - "$E2E_FILE.json" <<'PY' || fail "the manifest does not say the time was up"
import json, sys
m = json.load(open(sys.argv[1], encoding="utf-8"))
sys.exit(0 if m["ending"] == "time-up" else 1)
PY
close_window 口语录音考试工具
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"
echo "boxes:"; sed 's/^/  /' "$OER_BOX_LOG"
[ "$(box_count)" = 1 ] || fail "more than the end of the exam was shown"
check_seconds "$E2E_FILE" "$E2E_OPEN"
echo "1 passed, 0 failed"
