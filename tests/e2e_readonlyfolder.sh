#!/usr/bin/env bash
# The recording folder made read-only 15 s into a one-minute exam (chmod a-w
# by an administrator or a cleaning script): no new file can be made there,
# though the open recording can still be written. The program runs as an
# ordinary user (root passes any permission). The recording must go on to
# its time-up whole; the manifest, which can no longer be replaced by a new
# file, is completed in its own file, never left at "recording" for the next
# start to call a crash; the stop tells that the fixed-path copy could not
# be made.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-gaps.sh"

[ "$(id -u)" = 0 ] || skip "running the program as another user needs root"
command -v setpriv >/dev/null || fail "setpriv is not installed"
user=65534 # nobody
private_sound_server

E2E_RECORDING_DIR="$E2E_WORK/录音"
write_settings "[recording]
folder=$E2E_RECORDING_DIR"
mkdir -p "$E2E_RECORDING_DIR"
touch "$E2E_WORK/opened.log"
chmod 755 "$E2E_WORK" "$server_dir"
chmod -R a+rX "$XDG_CONFIG_HOME"
chown -R "$user" "$E2E_RECORDING_DIR" "$E2E_WORK/app" "$OER_BOX_LOG" "$E2E_WORK/opened.log"
E2E_CLEANUPS+=("chmod -R u+w '$E2E_RECORDING_DIR'")

start_program() { # as the ordinary user
    (
        cd "$E2E_WORK/app"
        exec setpriv --reuid="$user" --regid="$user" --clear-groups env HOME="$E2E_WORK/app" XDG_RUNTIME_DIR= \
            "$E2E_WORK/app/oral-exam-recorder" "$@"
    ) &
    E2E_PID=$!
}

start_program 1
login 20240313 卫东
file="$(start_recording)"
manifest="$file.json"
sleep 15
chmod a-w "$E2E_RECORDING_DIR"
echo "folder made read-only: $(stat -c %A "$E2E_RECORDING_DIR")"
setpriv --reuid="$user" --regid="$user" --clear-groups touch "$E2E_RECORDING_DIR/probe" 2>/dev/null &&
    fail "the ordinary user can still make files in the folder"

answer_boxes_through 1 "录音考试结束，需要打开录音文件检查吗？" 90
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"
echo "boxes:"; sed 's/^/  /' "$OER_BOX_LOG"
grep -qF "mp3record.mp3" "$OER_BOX_LOG" || grep -qF "mymp3" "$OER_BOX_LOG" ||
    fail "the stop did not tell that the fixed-path copy could not be made"
grep -qF "可能不完整" "$OER_BOX_LOG" && fail "the stop called a whole recording incomplete"
check_mp3 "$file" 60.0 61.8
size="$(stat -c %s "$file")"
sha="$(sha256sum "$file" | cut -c1-64)"
check_manifest "$manifest" 'm["state"] == "complete" and m["ending"] == "time-up"' \
    "m['size'] == $size and m['sha256'] == '$sha'" 'm["fileComplete"] is True'
"$E2E_PROGRAM" --verify "$manifest" >/dev/null || fail "--verify refused the recording"
echo "whole in the read-only folder: $size bytes, decoded $(mp3_field "$file" seconds) s"
echo "1 passed, 0 failed"
