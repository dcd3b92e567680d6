#!/usr/bin/env bash
# Sound lost in several ways in one exam must be told as it is: the program
# held 10 s (the capture process keeps that sound: nothing lost), the
# capture process killed (a short gap), and the sound server killed and
# started again 3 s later (a gap of the outage). The lengths the stop lists,
# the lengths in the manifest and the silence the file holds (decoded by
# ffmpeg, the steady tone everywhere else) all come to the same sum, within
# 0.1 s, and the file is as long as the time it was open.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-gaps.sh"

private_sound_server

start_program 1
login 20240311 冯磊
begin_recording
helper="$(pgrep -P "$E2E_PID" -x oer-capture)" || fail "no capture process under the program"
wait_until 4
echo "held at $(since_start) s"
kill -STOP "$E2E_PID"
sleep 10
kill -CONT "$E2E_PID"
wait_until 18
echo "capture process killed at $(since_start) s"
kill -KILL "$helper"
wait_until 22
echo "server killed at $(since_start) s"
kill -KILL "$(cat "$server_dir/server.pid")" || fail "cannot kill the server"
sleep 3
server start 2>/dev/null || fail "the sound server did not start again"
echo "server back at $(since_start) s"
wait_until "$(add "$(since_start)" 6)"
stop_by_button
echo "open $E2E_OPEN s"
answer_boxes_through 2 "录音文件可能不完整" 20
echo "boxes:"; sed 's/^/  /' "$OER_BOX_LOG"
close_window 口语录音考试工具
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"

grep -qF "录音进程意外退出，已重新启动" "$OER_BOX_LOG" || fail "the killed capture process is not reported"
grep -qF "与声音服务器的连接中断" "$OER_BOX_LOG" || fail "the server's outage is not reported"
told="$(grep -oE "缺失 [0-9.]+ 秒" "$OER_BOX_LOG" | awk '{ s += $2 } END { printf "%.3f", s }')"
lines="$(grep -oE "缺失 [0-9.]+ 秒" "$OER_BOX_LOG" | wc -l)"
kept="$(python3 - "$E2E_FILE.json" <<'PY'
import json, sys
m = json.load(open(sys.argv[1], encoding="utf-8"))
print(f"{sum(g['length'] for g in m['gaps']):.3f} {len(m['gaps'])}")
PY
)" || fail "the manifest cannot be read"
read -r listed entries <<<"$kept"
report="$("$E2E_SOURCE/tests/fixtures/tone-silence.py" "$E2E_FILE")" || fail "ffmpeg cannot decode $E2E_FILE"
printf '%s\n' "$report" | sed 's/^/  /'
silence="$(printf '%s\n' "$report" | awk '$1 == "silence" { print $2 }')"
seconds="$(printf '%s\n' "$report" | awk '$1 == "seconds" { print $2 }')"
echo "stop: $lines gaps, $told s; manifest: $entries gaps, $listed s; file: $silence s silent of $seconds s"
near() { awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN { x = a - b; if (x < 0) x = -x; exit !(x <= d) }'; }
[ "$lines" = "$entries" ] || fail "the stop lists $lines gaps, the manifest $entries"
near "$told" "$listed" 0.1 || fail "the stop's gaps come to $told s, the manifest's to $listed s"
near "$listed" "$silence" 0.1 || fail "the manifest's gaps come to $listed s, the file holds $silence s of silence"
check_length "$seconds" "$E2E_OPEN"
echo "1 passed, 0 failed"
