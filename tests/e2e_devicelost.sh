#!/usr/bin/env bash
# The sound server goes away 10 s into an exam and never comes back. The
# program records from a second private server of its own (another tone, so
# the file shows where its sound came from), which the test stops. The
# program must keep running, keep looking for the server, and keep the
# exam's timeline: the file holds the ten seconds heard, then silence up to
# the stop (alt+s, OK), which must say that the file may be incomplete and
# from when and why sound is missing.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-gaps.sh"

server_dir="$E2E_WORK/pulse"
server() { OER_PULSE_DIR="$server_dir" OER_TONE_HZ=660 "$E2E_SOURCE/scripts/sound-server" "$@"; }
E2E_CLEANUPS+=("server stop >/dev/null 2>&1")
server start 2>/dev/null || fail "the second sound server did not start"
export PULSE_SERVER="unix:$server_dir/native" OER_TONE_HZ=660

start_program 5
login 20240304 陈静
begin_recording
file="$E2E_FILE"
begun="$E2E_BEGUN"
wait_until 10
lost_from="$(now)"
server stop
lost_by="$(now)"

# The program lives on with the window recording; nothing is said yet.
sleep 3
kill -0 "$E2E_PID" 2>/dev/null || fail "the program ended when the server went away"
[ -s "$OER_BOX_LOG" ] && fail "a box was shown before the stop: $(cat "$OER_BOX_LOG")"

focus 口语录音考试工具
xdotool key alt+s
wait_box "录音考试正在进行，您要终止录音考试吗？" 10
answer_box Confirm Return
open="$(recording_open)"
answer_boxes_through 2 "录音文件可能不完整" 20
grep -q $'^1\t[^\t]*\t录音文件可能不完整：[^\t]*录音从' "$OER_BOX_LOG" || fail "the incomplete-file box is not a plain box starting with the words"
echo "boxes:"; sed 's/^/  /' "$OER_BOX_LOG"

# Idle again: the window closes, and the program ends well.
close_window 口语录音考试工具
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"

copy="$E2E_WORK/app/mymp3/mp3record.mp3"
cmp -s "$file" "$copy" || fail "the fixed-path copy is missing or differs from the recording"
read_gap
case "$GAP_CAUSE" in 与声音服务器的连接中断*) ;; *) fail "unexpected cause: $GAP_CAUSE" ;; esac
lost_at="$(awk -v a="$begun" -v b="$lost_from" 'BEGIN { printf "%.3f", b - a }')"
awk -v s="$GAP_START" -v a="$lost_at" 'BEGIN { exit !(s <= a + 0.6 && s + 1 >= a - 0.6) }' ||
    fail "the gap begins at $GAP_START s, the server went at $lost_at s"
check_seconds "$file" "$open" "$GAP_START" "$GAP_LENGTH"
echo "1 passed, 0 failed"
