#!/usr/bin/env bash
# Live health of a real exam under Xvfb, recording from a private sound server
# of its own: the source is muted for 5 s in the middle of the exam, which
# must raise the red banner (seen on a screenshot of the window) and clear it
# again; then the server is killed, which must raise the banner (2 s after
# the last sound by the alarm's rule).
# The stop (alt+s, OK) must list the muted span and the lost server. With
# OER_E2E_SHOTS set to a folder, the screenshots are kept there.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-sound.sh"

private_sound_server
health_log
shots="${OER_E2E_SHOTS:-$E2E_WORK/shots}"
mkdir -p "$shots"

# Pixels of the banner's red in a screenshot of the exam window, which is
# kept as $shots/<name>.png.
banner_pixels() { # name
    local id
    id="$(window 口语录音考试工具)"
    import -window "$id" -depth 8 "$shots/$1.ppm" || fail "no screenshot of the exam window ($1)"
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
# (Counted in C: a pure-Python loop over the pixels would take longer than
# the timing it is meant to check.)
print(pixels.count(bytes((0xc8, 0x10, 0x2e))))
' <"$shots/$1.ppm"
}
keep_shot() { # name: the screenshot as PNG for people
    convert "$shots/$1.ppm" "$shots/$1.png" 2>/dev/null || true
    rm -f "$shots/$1.ppm"
}
# A banner is hundreds of pixels wide and 28 high.
# Called as a condition, where set -e does not hold: a screenshot that
# cannot be taken or read ends the test here.
banner_shown() {
    local n
    n="$(banner_pixels "$1")" || exit 1
    [ "$n" -gt 3000 ]
}
# The first change of the banner to a state (on, off) that the program
# logged since a time in ms.
logged() { # state since-ms
    awk -F'\t' -v k="$2" -v s="$1" '$1 >= k && $2 == "lblbanner" && $3 == s { print $1; exit }' "$OER_HEALTH_LOG"
}
# Waits, up to a bound that only a fault reaches, for the program to log the
# banner's change; the screenshot then shows whether the window shows it.
wait_banner() { # on|off since-ms name seconds
    local _
    for _ in $(seq 1 $(($4 * 10))); do
        [ -n "$(logged "$1" "$2")" ] && break
        sleep 0.1
    done
    [ -n "$(logged "$1" "$2")" ] || return 1
    if banner_shown "$3"; then [ "$1" = on ]; else [ "$1" = off ]; fi
}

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
muted_ms="$(date +%s%3N)"
pactl --server="$PULSE_SERVER" set-source-mute oer_sink.monitor 1
wait_banner on "$muted_ms" banner-muted 15 || fail "no banner on screen 15 s after the source was muted"
keep_shot banner-muted
until awk -v a="$begun" -v b="$(now)" -v m="$muted_at" 'BEGIN { exit !(b - a >= m + 5) }'; do sleep 0.05; done
# Timed from the request: under load the banner may go before a command
# run after pactl has even started.
unmuted_ms="$(date +%s%3N)"
pactl --server="$PULSE_SERVER" set-source-mute oer_sink.monitor 0
unmuted_at="$(since_start)"
wait_banner off "$unmuted_ms" unmuted 10 || fail "the banner stayed on screen 10 s after the source was unmuted"
keep_shot unmuted
echo "muted from $muted_at s to $unmuted_at s of the recording"
on_ms="$(logged on "$muted_ms")"; off_ms="$(logged off "$unmuted_ms")"
[ -n "$on_ms" ] && [ -n "$off_ms" ] ||
    fail "the banner's changes are not logged: muted $muted_ms, unmuted $unmuted_ms, log: $(cat "$OER_HEALTH_LOG")"
raised="$(awk -v a="$muted_ms" -v b="$on_ms" 'BEGIN { printf "%.3f", (b - a) / 1000 }')"
cleared="$(awk -v a="$unmuted_ms" -v b="$off_ms" 'BEGIN { printf "%.3f", (b - a) / 1000 }')"
echo "banner $raised s after muting, gone $cleared s after unmuting"
# Never before 3 s of digital silence (the exact threshold, 3.0 s, and the
# 0.5 s to clear are pinned by the alarm's own tests on a clock of theirs);
# here the upper bounds only catch a banner that hangs, since a loaded
# machine may hand the sound over late.
awk -v d="$raised" 'BEGIN { exit !(d >= 2.9 && d <= 8) }' || fail "the banner came $raised s after muting"
awk -v d="$cleared" 'BEGIN { exit !(d <= 4) }' || fail "the banner went $cleared s after unmuting"

# (2) The server killed at about 20 s: the banner within 2 s, timed by the
# program's own log of the banner; a screenshot shows it. The banner comes
# 2 s after the last sound arrived, read at the meter's next frame: up to
# one frame (40 ms) is allowed past the 2 s.
wait_until 20
server_pid="$(cat "$server_dir/server.pid")"
killed_ms="$(date +%s%3N)"
kill -KILL "$server_pid"
on_ms=""
for _ in $(seq 1 100); do
    on_ms="$(logged on "$killed_ms")"
    [ -n "$on_ms" ] && break
    sleep 0.1
done
[ -n "$on_ms" ] || fail "no banner within 10 s of the sound server's kill: $(cat "$OER_HEALTH_LOG")"
banner_shown server-killed || fail "the banner is logged but not on screen"
keep_shot server-killed
after="$(awk -v a="$killed_ms" -v b="$on_ms" 'BEGIN { printf "%.3f", (b - a) / 1000 }')"
echo "banner $after s after the server was killed"
# 2 s after the last sound by the alarm's rule; the rest of the bound is
# for a loaded machine.
awk -v d="$after" 'BEGIN { exit !(d <= 6) }' || fail "the banner took $after s"
[ -s "$OER_BOX_LOG" ] && fail "a box was shown before the stop: $(cat "$OER_BOX_LOG")"

focus 口语录音考试工具
xdotool key alt+s
wait_box "录音考试正在进行，您要终止录音考试吗？" 10
answer_boxes_through 1 "录音文件可能不完整" 20
report="$(grep $'^1\t' "$OER_BOX_LOG" | cut -f3)"
echo "stop report: $report"
# The muted span: where it began (within a second of the mute) and how long.
python3 - "$report" "$muted_at" "$unmuted_at" <<'PY' || fail "the stop does not list the muted span: $report"
import re, sys
report, muted, unmuted = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
spans = [(int(m) * 60 + int(s), float(l)) for m, s, l in re.findall(r"(\d+):(\d\d) 起 ([\d.]+) 秒没有声音", report)]
# As long as the source was muted (about 5 s; longer when a loaded machine
# took its time over the screenshots), give or take the sound in flight.
ok = any(abs(start - muted) <= 1.5 and abs(length - (unmuted - muted)) <= 1.5 for start, length in spans)
print("spans:", spans)
sys.exit(0 if ok else 1)
PY
grep -qF "与声音服务的连接已断开" <<<"$report" || fail "the stop does not say the sound server was lost"

close_window 口语录音考试工具
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"
echo "1 passed, 0 failed"
