#!/usr/bin/env bash
# The program killed outright (SIGKILL) 20 s into an exam, then started
# again: before the login shows, the completion cuts the file back to its
# last whole MP3 frame and names the bytes cut in the manifest; mp3val then
# finds nothing wrong with the file, --verify passes, and the manifest's
# size and SHA-256 are those of the trimmed file.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-keeping.sh"
command -v mp3val >/dev/null || fail "no mp3val to check the completed file's frames"

start_program 1
login 20240311 陈晨
file="$(start_recording)"
manifest="$file.json"
sleep 20
kill_midexam "$manifest"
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
check_mp3 "$file" 12 21
echo "completed: $killed_size bytes cut to $size ($((killed_size - size)) bytes of a torn frame)"
echo "1 passed, 0 failed"
