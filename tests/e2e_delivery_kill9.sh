#!/usr/bin/env bash
# The program killed outright (SIGKILL) in the middle of delivering a
# recording that an earlier run left behind: the server holds nothing under
# the final name, and the next start of the program finishes the delivery.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-delivery.sh"

webdav_start
# A real one-minute MP3 at the exam's settings, with its manifest.
file="$E2E_WORK/app/261213093005_20240306_吴刚.Mp3"
sox -q -n -r 44100 -c 2 -b 16 -t wav - synth 60 sine 440 vol 0.5 | lame --quiet -b 32 --cbr - "$file"
python3 - "$file" <<'PY'
import hashlib, json, os, sys
path = sys.argv[1]
data = open(path, "rb").read()
manifest = {"schema": "oral-exam-recording", "schemaVersion": 1, "state": "complete",
            "file": os.path.basename(path), "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
            "examNumber": "20240306", "name": "吴刚", "station": "station-07",
            "startTime": "2026-12-13T09:30:05+08:00", "stopTime": "2026-12-13T09:31:05+08:00",
            "plannedSeconds": 60, "recordedSeconds": 60.0, "ending": "time-up",
            "failures": [], "gaps": [], "noSignal": []}
open(path + ".json", "w").write(json.dumps(manifest, ensure_ascii=False))
PY
target="$(arrived_path "$file")"
partial="$(dirname "$target")/.oer-$(printf '%s' "$(basename "$target")" | sha256sum | cut -c1-20).part"

write_settings 16 # 240 KB at 16 KiB/s: fifteen seconds on the way
start_program 1
for _ in $(seq 1 200); do
    [ "$(stat -c %s "$partial" 2>/dev/null || echo 0)" -gt 40000 ] && break
    sleep 0.1
done
[ -f "$partial" ] || fail "no delivery started at start-up"
kill -9 "$E2E_PID"
wait_exit 10
[ ! -e "$target" ] || fail "a half file lies under the final name"
echo "killed with $(stat -c %s "$partial") of $(stat -c %s "$file") bytes on the server under a temporary name"
[ -z "$(deliverer_pid)" ] || fail "a killed program started a --deliver run"

write_settings
start_program 1
wait_delivered "$file" 30
[ ! -e "$partial" ] || fail "the temporary file is left on the server"
for _ in $(seq 1 100); do [ "$(job_state "$file")" = verified ] && break; sleep 0.1; done
[ "$(job_state "$file")" = verified ] || fail "the job says $(job_state "$file")"
kill -TERM "$E2E_PID"
wait_exit 20
echo "1 passed, 0 failed"
