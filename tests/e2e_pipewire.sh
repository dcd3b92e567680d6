#!/usr/bin/env bash
# A whole one-minute exam with the real program on the sound server that
# Debian 12 desktops run by default: PipeWire with pipewire-pulse and
# wireplumber (scripts/pipewire-server), its default source the monitor of a
# 48 kHz null sink playing a 440 Hz tone. The program asks for 44100 Hz
# stereo and PipeWire resamples. The recording must decode to a minute of the
# tone (60 to 62 s), the fixed-path copy must match it, and no failure may be
# reported.
#
# The test starts and stops its own PipeWire in a folder of its own, so it
# runs beside the PulseAudio server of scripts/test and beside other runs.
set -euo pipefail
if [ -z "${OER_E2E_INNER:-}" ]; then
    # Chosen before e2e-lib.sh moves the test under Xvfb, so that the address
    # reaches the program and the folder the clean-up.
    OER_PIPEWIRE_DIR="$(mktemp -d /tmp/oer-pipewire-e2e.XXXXXX)"
    export OER_PIPEWIRE_DIR OER_TONE_HZ=440
    export PULSE_SERVER="unix:$OER_PIPEWIRE_DIR/pulse/native"
fi
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-gaps.sh"

pipewire_server="$E2E_SOURCE/scripts/pipewire-server"
E2E_CLEANUPS+=("\"$pipewire_server\" stop >/dev/null 2>&1")
"$pipewire_server" start || fail "PipeWire did not start"
eval "$("$pipewire_server" env)"
server_name="$(pactl info | sed -n 's/^Server Name: //p')"
case "$server_name" in *PipeWire*) ;; *) fail "the server is \"$server_name\", not PipeWire" ;; esac

start_program 1
login 20261213 王芳
begin_recording
file="$E2E_FILE"

# The program's stream is a client of PipeWire, recording from the monitor
# of the 48 kHz sink at the exam's 44100 Hz.
stream=""
for _ in $(seq 1 50); do
    stream="$(pactl list source-outputs 2>/dev/null || true)"
    case "$stream" in *": s16le 2ch 44100Hz"*) break ;; esac
    sleep 0.1
done
case "$stream" in *": s16le 2ch 44100Hz"*) ;; *) fail "no 44100 Hz recording stream: $stream" ;; esac
monitor_index="$(pactl list short sources | awk '$2 == "oer_sink.monitor" { print $1 }')"
stream_source="$(printf '%s\n' "$stream" | sed -n 's/^[[:space:]]*Source: //p' | head -1)"
[ -n "$monitor_index" ] && [ "$stream_source" = "$monitor_index" ] \
    || fail "the stream records from source $stream_source, not oer_sink.monitor ($monitor_index)"

wait_box "录音考试结束，需要打开录音文件检查吗？" 90
# The stop does not hold the window waiting for sound PipeWire never sends:
# the box follows the minute's end within a second or two, not after a 3 s
# wait.
ended="$(since_start)"
echo "end-of-exam box ${ended} s after the recording began"
awk -v e="$ended" 'BEGIN { exit !(e < 62.5) }' || fail "the end-of-exam box came ${ended} s after the start"
answer_box Confirm Return
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"

grep -qF "录音文件可能不完整" "$OER_BOX_LOG" && fail "the stop reported a failure"
[ "$(opened_path)" = "$file" ] || fail "opened \"$(opened_path)\", expected $file"
check_mp3 "$file" 60.0 62.0
[ "$(mp3_field "$file" rate)" = 44100 ] || fail "the recording is not at 44100 Hz"
copy="$E2E_WORK/app/mymp3/mp3record.mp3"
[ -f "$copy" ] || fail "no fixed-path copy"
cmp -s "$file" "$copy" || fail "the fixed-path copy differs from the recording"
echo "1 passed, 0 failed ($server_name)"
