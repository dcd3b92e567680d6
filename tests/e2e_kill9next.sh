#!/usr/bin/env bash
# The program killed outright (SIGKILL) some 20 s into an exam, right after
# a manifest write while sound still waits in memory for its batch, then
# started again: before the login shows, the completion cuts the file back
# to its last whole MP3 frame and names the bytes cut in the manifest;
# mp3val then finds nothing wrong with the file, --verify passes, and the
# manifest's size and SHA-256 are those of the trimmed file. The sound the
# kill took from memory is a gap at the file's decoded end, at least what
# the manifest had recorded beyond the file, at most what the kill took.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-keeping.sh"
command -v mp3val >/dev/null || fail "no mp3val to check the completed file's frames"

start_program 1
login 20240311 陈晨
file="$(start_recording)"
manifest="$file.json"
begun="$(birth_time "$file")"
[ -n "$begun" ] || begun="$(now)"
held=""
for _ in $(seq 1 400); do
    held="$(python3 - "$manifest" "$file" <<'PY'
import json, os, sys
m = json.load(open(sys.argv[1], encoding="utf-8"))
held = m["recordedSeconds"] - os.path.getsize(sys.argv[2]) / (m["mp3"]["bitRate"] * 125.0)
print("%.3f" % held if m["recordedSeconds"] >= 19 and held >= 1 else "")
PY
)"
    [ -n "$held" ] && break
    sleep 0.1
done
[ -n "$held" ] || fail "no manifest write in 40 s found a second of sound waiting in memory"
kill_midexam "$manifest"
killed_at="$(awk -v a="$begun" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')"
killed_size="$(stat -c %s "$file")"
echo "killed: $killed_size bytes; mp3val before: $(mp3val "$file" | grep WARNING | grep -v "No supported tags" || true)"

: >"$OER_BOX_LOG"
start_program 1
wait_box "上次的录音没有正常结束" 30
cancel_after_completion

size="$(stat -c %s "$file")"
sha="$(sha256sum "$file" | cut -c1-64)"
report="$(mp3val "$file")"
# No tags is how the program writes its files, not a fault.
echo "$report" | grep WARNING | grep -vq "No supported tags" && fail "mp3val finds fault with the completed file: $report"
check_manifest "$manifest" 'm["state"] == "complete" and m["ending"] == "interrupted"' \
    "m['size'] == $size and m['sha256'] == '$sha'" \
    "m['trimmedBytes'] == $killed_size - $size" 'm["fileComplete"] is False'
"$E2E_PROGRAM" --verify "$manifest" >/dev/null || fail "--verify refused the completed recording"
check_mp3 "$file" 12 41
decoded="$(mp3_field "$file" seconds)"
check_manifest "$manifest" "abs(m['gaps'][-1]['start'] - $decoded) <= 0.15" \
    "m['gaps'][-1]['length'] >= $held - 0.05" "m['gaps'][-1]['length'] <= $killed_at - $decoded + 0.5" \
    '"至少" in m["gaps"][-1]["cause"]'
echo "held in memory at the kill: $held s by the manifest; killed at $killed_at s; decoded $decoded s"
echo "completed: $killed_size bytes cut to $size ($((killed_size - size)) bytes of a torn frame)"
echo "1 passed, 0 failed"
