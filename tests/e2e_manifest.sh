#!/usr/bin/env bash
# The manifest beside a recording, with the real program, server and window:
# (1) a one-minute exam to its automatic stop: the manifest's size and
#     SHA-256 are the file's (sha256sum), its recorded seconds the decoded
#     length within 0.1 s (libmpg123), its times those of the file's creation
#     and of the stop, number and name as typed, the station of the settings;
#     --verify says it matches, and fails once one byte of the file changes;
# (2) the program killed (-9) mid-exam leaves the manifest "recording"; the
#     next start completes it ("interrupted", size and SHA-256 of what was
#     written) before the login shows, and says so.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"

E2E_RECORDING_DIR="$E2E_WORK/录音"
write_settings "[recording]
folder=$E2E_RECORDING_DIR
[station]
name=考场-07"

iso_seconds() { python3 -c 'import sys, datetime; print(datetime.datetime.fromisoformat(sys.argv[1]).timestamp())' "$1"; }

# (1) A whole exam.
start_program 1
login 2024/0301 "李 明"
file="$(start_recording)"
begun="$(birth_time "$file")"
[ -n "$begun" ] || begun="$(now)"
[ "$(basename "$file")" = "$(basename "$file" | cut -c1-12)_2024_0301_李 明.Mp3" ] || fail "file name $(basename "$file")"
manifest="$file.json"
[ -f "$manifest" ] || fail "no manifest at the start"
check_manifest "$manifest" 'm["state"] == "recording"' 'm["size"] == 0' 'm["ending"] == ""'

wait_box "录音考试结束，需要打开录音文件检查吗？" 90
stopped="$(now)"
answer_box Confirm Return
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"

size="$(stat -c %s "$file")"
sha="$(sha256sum "$file" | cut -c1-64)"
decoded="$(mp3_field "$file" seconds)"
version="$(sed -n 's/^#define OER_PROGRAM_VERSION "\(.*\)"$/\1/p' "$OER_BINARY_DIR/generated/ProgramVersion.h")"
check_manifest "$manifest" \
    'm["schema"] == "oral-exam-recording" and m["schemaVersion"] == 1' \
    'm["state"] == "complete" and m["ending"] == "time-up"' \
    "m['file'] == '$(basename "$file")'" \
    "m['size'] == $size and m['sha256'] == '$sha'" \
    'm["examNumber"] == "2024/0301" and m["name"] == "李 明"' \
    'm["station"] == "考场-07"' \
    "m['programVersion'] == '$version'" \
    'm["plannedSeconds"] == 60' \
    "abs(m['recordedSeconds'] - $decoded) <= 0.1" \
    'm["capture"] == {"sampleRate": 44100, "channels": 2, "bitsPerSample": 16}' \
    'm["mp3"]["bitRate"] == 32 and m["mp3"]["vbr"] is False' \
    'm["failures"] == [] and m["gaps"] == [] and m["noSignal"] == []'
start_at="$(iso_seconds "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["startTime"])' "$manifest")")"
stop_at="$(iso_seconds "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["stopTime"])' "$manifest")")"
# Whole seconds in the manifest; the file is created just before the start.
awk -v s="$start_at" -v b="$begun" 'BEGIN { d = s - b; exit !(d > -1.5 && d < 1.5) }' \
    || fail "startTime $start_at, file created at $begun"
awk -v s="$stop_at" -v b="$stopped" 'BEGIN { d = b - s; exit !(d > -1.5 && d < 2.5) }' \
    || fail "stopTime $stop_at, end-of-exam box at $stopped"
echo "exam: $size bytes, recorded $(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["recordedSeconds"])' "$manifest") s, decoded $decoded s"

out="$("$E2E_PROGRAM" --verify "$manifest")" || fail "--verify refused the untouched recording: $out"
case "$out" in 一致：*) ;; *) fail "--verify said: $out" ;; esac
python3 - "$file" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(20000)
    b = f.read(1)
    f.seek(20000)
    f.write(bytes([b[0] ^ 0x01]))
PY
status=0
out="$("$E2E_PROGRAM" --verify "$manifest")" || status=$?
[ "$status" = 1 ] || fail "--verify on a changed byte: status $status, said: $out"
case "$out" in 不一致：*) ;; *) fail "--verify on a changed byte said: $out" ;; esac
echo "verify: matches untouched, refuses one changed byte (status $status)"

# (2) Killed mid-exam, completed by the next start.
: >"$OER_BOX_LOG"
rm -f "$file" "$manifest"
start_program 5
login 20240302 王芳
file="$(start_recording)"
manifest="$file.json"
sleep 8
kill_midexam "$manifest"
start_program 5
wait_box "上次的录音没有正常结束" 30
# Completed before the login is shown.
xdotool search --onlyvisible --name '^LOGIN$' >/dev/null 2>&1 && fail "the login showed before the completion was told"
size="$(stat -c %s "$file")"
sha="$(sha256sum "$file" | cut -c1-64)"
decoded="$(mp3_field "$file" seconds)"
check_manifest "$manifest" 'm["state"] == "complete" and m["ending"] == "interrupted"' \
    "m['size'] == $size and m['sha256'] == '$sha'" \
    "abs(m['recordedSeconds'] - $decoded) <= 0.1" \
    'm["failures"][-1].startswith("录音没有正常结束")' 'm["name"] == "王芳"'
grep -qF "$(basename "$file")" "$OER_BOX_LOG" || fail "the box does not name the recording"
cancel_after_completion
"$E2E_PROGRAM" --verify "$manifest" >/dev/null || fail "--verify refused the completed recording"
echo "killed: $size bytes, decoded $decoded s, completed as interrupted"
echo "2 passed, 0 failed"
