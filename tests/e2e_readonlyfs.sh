#!/usr/bin/env bash
# The file system under the recording folder turns read-only by itself 15 s
# into a one-minute exam (an ext4 mounted errors=remount-ro that meets an
# error, as after an I/O error of a disk or a USB stick) and stays so. The
# recording runs on to its time-up with the sound held in memory; the status
# line and the stop name a read-only file system, never a full disk; at the
# end the exact loss is told (the file plus the loss make the exam). The
# manifest, which that file system no longer takes, is held in the user's
# state folder. Once the file system is checked and mounted again, the next
# start puts it in place: time-up, not interrupted, no crash box, and
# --verify passes.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"

[ "$(id -u)" = 0 ] || fail "mounting an ext4 image needs root"
mount_ext4 stick 128 || fail "cannot mount an ext4 image with errors=remount-ro (no loop devices?)"
image="$E2E_EXT4_IMAGE"
export XDG_STATE_HOME="$E2E_WORK/state"
held_dir="$XDG_STATE_HOME/oral-exam-recorder/held-manifests"
E2E_RECORDING_DIR="$E2E_WORK/stick/录音"
write_settings "[recording]
folder=$E2E_RECORDING_DIR"

start_program 1 2>"$E2E_WORK/stderr.log"
login 20240315 周敏
file="$(start_recording)"
manifest="$file.json"
sleep 15
fail_ext4 "$E2E_WORK/stick"
touch "$E2E_RECORDING_DIR/probe" 2>/dev/null && fail "the file system still takes files"

answer_boxes_through 1 "录音考试结束，需要打开录音文件检查吗？" 90
# At the end the program waits up to 30 s for the file system.
wait_exit 60
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"
echo "boxes:"; sed 's/^/  /' "$OER_BOX_LOG"
echo "error output:"; sed 's/^/  /' "$E2E_WORK/stderr.log"
grep -qF "文件系统变为只读（不是磁盘已满）" "$OER_BOX_LOG" || fail "the stop did not name a read-only file system"
grep -qF "文件系统仍是只读的，录音最后" "$OER_BOX_LOG" || fail "the stop did not say what still waits"
# The system's own words for the error ("磁盘是只读的") may stand; a full
# disk may not.
grep -qE "磁盘(恢复|一直没有恢复|仍然没有恢复|空间不足)" "$OER_BOX_LOG" "$E2E_WORK/stderr.log" &&
    fail "the stop took it for a full disk"
lost="$(grep -oE '文件系统一直是只读的，录音最后 [0-9.]+ 秒未能写入' "$E2E_WORK/stderr.log" | grep -oE '[0-9]+\.[0-9]')" ||
    fail "the end did not tell the loss"
grep -qF "已暂存到 $XDG_STATE_HOME" "$E2E_WORK/stderr.log" || fail "the end did not tell where the manifest is held"
held="$held_dir/$(basename "$manifest")"
[ -f "$held" ] || fail "no manifest held in $held_dir"
check_manifest "$manifest" 'm["state"] == "recording"'
python3 - "$held" "$lost" <<'PY' || fail "the held manifest is not as expected: $(cat "$held")"
import json, sys
h = json.load(open(sys.argv[1], encoding="utf-8"))
m = h["manifest"]
assert m["state"] == "complete" and m["ending"] == "time-up" and m["fileComplete"] is False, m
assert m["failures"][-1].startswith("文件系统一直是只读的，录音最后 %s 秒" % sys.argv[2]), m["failures"][-1]
PY

# The file system checked and mounted again, as after a restart.
umount "$E2E_WORK/stick" || fail "cannot unmount the failed file system"
e2fsck -fy "$image" >/dev/null 2>&1 || [ $? -le 1 ] || fail "e2fsck could not mend the image"
mount -o loop "$image" "$E2E_WORK/stick" || fail "cannot mount the mended image"
seconds="$(mp3_field "$file" seconds)"
awk -v s="$seconds" -v l="$lost" 'BEGIN { t = s + l; exit !(s >= 8 && s <= 16 && t >= 59.5 && t <= 62) }' ||
    fail "the file holds $seconds s and $lost s were told lost: not the exam's minute"
check_mp3 "$file" 8 16

: >"$OER_BOX_LOG"
start_program 1
window LOGIN >/dev/null
grep -qF "没有正常结束" "$OER_BOX_LOG" && fail "the next start called a normal end a crash"
focus LOGIN
xdotool key Escape
wait_exit 20
[ -e "$held" ] && fail "the held manifest was not put in place"
size="$(stat -c %s "$file")"
sha="$(sha256sum "$file" | cut -c1-64)"
check_manifest "$manifest" 'm["state"] == "complete" and m["ending"] == "time-up"' \
    "m['size'] == $size and m['sha256'] == '$sha'" 'm["fileComplete"] is False' \
    'not any("意外终止" in f for f in m["failures"])'
"$E2E_PROGRAM" --verify "$manifest" >/dev/null || fail "--verify refused the recording"
echo "read-only from 15 s: the file holds $seconds s, $lost s told lost; the manifest put in place at the next start"
echo "1 passed, 0 failed"
