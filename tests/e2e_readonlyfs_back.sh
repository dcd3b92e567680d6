#!/usr/bin/env bash
# The file system under the recording folder turns read-only by itself 15 s
# into a one-minute exam (an ext4 mounted errors=remount-ro that meets an
# error), and 10 s later a writable one takes its place (the stick pulled
# and mounted again: the failed one unmounted lazily, a fresh one mounted
# at the same place). The sound waits in memory meanwhile; the program makes
# the folder again, writes the recording back under its name and goes on
# there: the file decodes to the whole minute, the manifest follows, and the
# stop says what happened without calling the recording incomplete.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"

[ "$(id -u)" = 0 ] || fail "mounting an ext4 image needs root"
mount_ext4 stick 128 || fail "cannot mount an ext4 image with errors=remount-ro (no loop devices?)"
E2E_RECORDING_DIR="$E2E_WORK/stick/录音"
write_settings "[recording]
folder=$E2E_RECORDING_DIR"

start_program 1
login 20240316 吴刚
file="$(start_recording)"
manifest="$file.json"
sleep 15
fail_ext4 "$E2E_WORK/stick"
sleep 10
umount -l "$E2E_WORK/stick" || fail "cannot detach the failed file system"
spare="$E2E_WORK/spare-$RANDOM.img"
truncate -s 128M "$spare" && mkfs.ext4 -q -F "$spare" >/dev/null 2>&1 || fail "cannot make the second image"
mount -o loop "$spare" "$E2E_WORK/stick" || fail "cannot mount the second image"
echo "a writable file system in its place at $(date +%T)"

answer_boxes_through 1 "录音考试结束，需要打开录音文件检查吗？" 90
wait_exit 60
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"
echo "boxes:"; sed 's/^/  /' "$OER_BOX_LOG"
grep -qF "文件系统变为只读（不是磁盘已满）" "$OER_BOX_LOG" || fail "the stop did not name a read-only file system"
grep -qF "文件系统恢复可写，暂存的录音已全部补写" "$OER_BOX_LOG" || fail "the stop did not say the held sound was written"
grep -qF "可能不完整" "$OER_BOX_LOG" && fail "the stop called a whole recording incomplete"
check_mp3 "$file" 60.0 61.8
size="$(stat -c %s "$file")"
sha="$(sha256sum "$file" | cut -c1-64)"
check_manifest "$manifest" 'm["state"] == "complete" and m["ending"] == "time-up"' \
    "m['size'] == $size and m['sha256'] == '$sha'" 'm["fileComplete"] is True'
"$E2E_PROGRAM" --verify "$manifest" >/dev/null || fail "--verify refused the recording"
echo "read-only from 15 s, writable again from 25 s: whole, decoded $(mp3_field "$file" seconds) s"
echo "1 passed, 0 failed"
