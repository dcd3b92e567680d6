#!/usr/bin/env bash
# Live health of a real exam under Xvfb, recording from a private sound server
# of its own: the source is muted for 5 s in the middle of the exam, which
# must raise the red banner (seen on a screenshot of the window) and clear it
# again; then the server is killed, which must raise the banner within 2 s.
# The stop (alt+s, OK) must list the muted span and the lost server. With
# OER_E2E_SHOTS set to a folder, the screenshots are kept there.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"

server_dir="$E2E_WORK/pulse"
server() { OER_PULSE_DIR="$server_dir" "$E2E_SOURCE/scripts/sound-server" "$@"; }
E2E_CLEANUPS+=("server stop >/dev/null 2>&1")
server start 2>/dev/null || fail "the sound server did not start"
export PULSE_SERVER="unix:$server_dir/native"
shots="${OER_E2E_SHOTS:-$E2E_WORK/shots}"
mkdir -p "$shots"

# Pixels of the banner's red in a screenshot of the exam window, which is
# kept as $shots/<name>.png.
banner_pixels() { # name
    local id
    id="$(window 口语录音考试工具)"
    import -window "$id" -depth 8 "$shots/$1.ppm" 2>/dev/null || { echo 0; return 0; }
    python3 -c '
import sys
data = sys.stdin.buffer.read()
# P6 header: magic, width, height, maximum, each after white space.
fields, at = [], 0
while len(fields) < 4:
    while data[at:at + 1].isspace(): at += 1
    start = at
    while not data[at:at + 1].isspace(): at += 1
    fields.append(data[start:at])
pixels = data[at + 1:]
print(sum(1 for i in range(0, len(pixels) - 2, 3) if pixels[i:i + 3] == bytes((0xc8, 0x10, 0x2e))))
' <"$shots/$1.ppm"
}
keep_shot() { # name: the screenshot as PNG for people
    convert "$shots/$1.ppm" "$shots/$1.png" 2>/dev/null || true
    rm -f "$shots/$1.ppm"
}
# A banner is hundreds of pixels wide and 28 high.
banner_shown() { [ "$(banner_pixels "$1")" -gt 3000 ]; }

start_program 1
login 20240307 吴敏
file="$(start_recording)"
begun="$(birth_time "$file")"
[ -n "$begun" ] || begun="$(now)"
since_start() { awk -v a="$begun" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
wait_until() { until awk -v a="$begun" -v b="$(now)" -v t="$1" 'BEGIN { exit !(b - a >= t) }'; do sleep 0.1; done; }

wait_until 6
banner_shown recording && fail "a banner while the tone plays"
keep_shot recording

# (1) Muted for five seconds from about 8 s in.
wait_until 8
muted_at="$(since_start)"
pactl --server="$PULSE_SERVER" set-source-mute oer_sink.monitor 1
sleep 3.6
banner_shown banner-muted || fail "no banner 3.6 s after the source was muted"
keep_shot banner-muted
until awk -v a="$begun" -v b="$(now)" -v m="$muted_at" 'BEGIN { exit !(b - a >= m + 5) }'; do sleep 0.05; done
pactl --server="$PULSE_SERVER" set-source-mute oer_sink.monitor 0
unmuted_at="$(since_start)"
sleep 1
banner_shown unmuted && fail "the banner stayed 1 s after the source was unmuted"
keep_shot unmuted
echo "muted from $muted_at s to $unmuted_at s of the recording"

# (2) The server killed at about 20 s: the banner comes 2 s after the last
# sound arrived, so within 2 s of the kill and one meter frame (40 ms); the
# screenshots add their own latency, hence the 2.2 s allowed for the first
# screenshot that shows it to begin.
wait_until 20
kill -KILL "$(cat "$server_dir/server.pid")"
killed="$(now)"
seen=""
for _ in $(seq 1 40); do
    at="$(now)"
    if banner_shown server-killed; then seen="$at"; break; fi
done
keep_shot server-killed
[ -n "$seen" ] || fail "no banner after the sound server was killed"
after="$(awk -v a="$killed" -v b="$seen" 'BEGIN { printf "%.2f", b - a }')"
echo "banner on a screenshot begun $after s after the server was killed"
awk -v d="$after" 'BEGIN { exit !(d <= 2.2) }' || fail "the banner took $after s"
[ -s "$OER_BOX_LOG" ] && fail "a box was shown before the stop: $(cat "$OER_BOX_LOG")"

focus 口语录音考试工具
xdotool key alt+s
wait_box "录音考试正在进行，您要终止录音考试吗？" 10
answer_boxes_through 1 "录音文件可能不完整" 20
report="$(grep $'^1\t' "$OER_BOX_LOG" | cut -f3)"
echo "stop report: $report"
# The muted span: where it began (within a second of the mute) and about 5 s.
python3 - "$report" "$muted_at" <<'PY' || fail "the stop does not list the muted span: $report"
import re, sys
report, muted = sys.argv[1], float(sys.argv[2])
spans = [(int(m) * 60 + int(s), float(l)) for m, s, l in re.findall(r"(\d+):(\d\d) 起 ([\d.]+) 秒没有声音", report)]
ok = any(abs(start - muted) <= 1.5 and 4.0 <= length <= 6.5 for start, length in spans)
print("spans:", spans)
sys.exit(0 if ok else 1)
PY
grep -qF "与声音服务的连接已断开" <<<"$report" || fail "the stop does not say the sound server was lost"

sleep 1
close_window 口语录音考试工具
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"
echo "1 passed, 0 failed"
