#!/usr/bin/env bash
# The real station program in a real exam, with and without the room's live
# status: under its own Xvfb, recording from a private sound server, with a
# private mosquitto (the shipped ACL). Prints, for the recording's SECONDS,
# the longest the window's thread was late for a 10-ms timer (OER_STALL_LOG:
# the longest GUI-thread block, whatever its cause, the machine's load too)
# with the 99th percentile of the per-second longest, the process's CPU, and
# its RSS at each minute.
#   bench/run-room-station [build] MODE SECONDS
# MODE: none (no [room] group), up (the broker running), away (a [room]
# group naming a broker that was stopped before the exam: nothing listens).
# Run through bench/run-room-station, which sets what the e2e fixtures need.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-sound.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-gaps.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-room.sh"

mode="$2"
seconds="$3"
private_sound_server
case "$mode" in
none) write_settings "[station]
name=st01" ;;
up | away)
    private_broker
    station_settings st01
    if [ "$mode" = away ]; then mqtt_broker stop >/dev/null 2>&1 || fail "the broker did not stop"; fi
    ;;
*) fail "MODE is none, up or away, not $mode" ;;
esac
export OER_STALL_LOG="$E2E_WORK/stalls.log"
start_program $((seconds / 60 + 2))
login 20240310 周杰
begin_recording
pid="$E2E_PID"
cpu_of() { awk '{ print ($14 + $15) / 100 }' "/proc/$1/stat"; }
rss_of() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$1/status"; }
wait_until 5
from_ms="$(date +%s%3N)"
cpu0="$(cpu_of "$pid")"
echo "RSS at 5 s: $(rss_of "$pid") KiB"
for minute in $(seq 1 $((seconds / 60))); do
    wait_until $((5 + minute * 60))
    kill -0 "$pid" 2>/dev/null || fail "the program ended"
    echo "RSS at minute $minute: $(rss_of "$pid") KiB"
done
wait_until $((5 + seconds))
cpu1="$(cpu_of "$pid")"
to_ms="$(date +%s%3N)"
echo "mode $mode, $seconds s measured, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "process CPU per minute: $(awk -v a="$cpu0" -v b="$cpu1" -v s="$seconds" 'BEGIN { printf "%.3f", (b - a) * 60 / s }') s"
awk -F'\t' -v a="$from_ms" -v b="$to_ms" '$1 >= a && $1 <= b { print $2 }' "$OER_STALL_LOG" | sort -n |
    awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "no stall log"; exit 1 }
        p = int(NR * 0.99); if (p < 1) p = 1
        printf "GUI-thread lateness over %d s: median %.1f ms, p99 %.1f ms, longest %.1f ms\n", NR, v[int((NR + 1) / 2)], v[p], v[NR]
    }' || fail "the program wrote no stall log"
stop_unharmed
