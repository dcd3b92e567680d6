#!/usr/bin/env bash
# A one-minute exam whose recording disk is filled by another program 10 s in
# and freed only after the time is up, while the end-of-exam boxes are open:
# what waited in memory is written then, with the boxes still open; the
# manifest goes from "finishing" to complete (time-up, the file whole), the
# fixed-path copy follows, and the file holds the whole minute.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-keeping.sh"

if [ -n "${OER_E2E_NO_MOUNT:-}" ] || ! mount_tmpfs disk $((70 * 1024 * 1024)); then
    skip "no tmpfs can be mounted here"
fi
E2E_RECORDING_DIR="$E2E_WORK/disk"
write_settings "[recording]
folder=$E2E_RECORDING_DIR"

start_program 1
login 20240310 冯雪
file="$(start_recording)"
manifest="$file.json"
sleep 10
head -c 200M /dev/zero >"$E2E_RECORDING_DIR/filler" 2>/dev/null || true
echo "filled: $(df -B1 --output=avail "$E2E_RECORDING_DIR" | tail -1) bytes free"

wait_box "程序结束前会继续补写" 90
held_size="$(stat -c %s "$file")"
check_manifest "$manifest" 'm["state"] == "finishing" and m["ending"] == "time-up"'
rm -f "$E2E_RECORDING_DIR/filler"
echo "freed with the box open; the file had $held_size bytes"
# Written while the box is still open: 60 s at 32 kbit/s is 240000 bytes.
for _ in $(seq 1 200); do
    [ "$(stat -c %s "$file")" -ge 240000 ] && break
    sleep 0.1
done
[ "$(stat -c %s "$file")" -ge 240000 ] || fail "the held sound was not written within 20 s of the disk freeing"
for _ in $(seq 1 50); do
    python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1]))["state"] != "complete")' "$manifest" && break
    sleep 0.1
done
running "$E2E_PID" || fail "the program ended before the box was answered"
answer_boxes_through 1 "录音考试结束，需要打开录音文件检查吗？" 30
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"
echo "boxes:"; sed 's/^/  /' "$OER_BOX_LOG"

check_kept_whole "$file" 'm["failures"][-1].startswith("磁盘恢复，暂存的录音已全部补写")' \
    'not any("意外终止" in f for f in m["failures"])'
size="$(stat -c %s "$file")"
echo "whole after the time-up: $held_size bytes held, $size written, decoded $(mp3_field "$file" seconds) s"
echo "1 passed, 0 failed"
