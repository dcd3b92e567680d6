#!/usr/bin/env bash
# A one-minute exam whose program folder is filled by another program about
# 10 s in and freed again about 15 s later: the recording must hold the whole
# minute (what could not be written meanwhile waited in memory), decode
# without a single error in ffmpeg, and the stop must tell of the failure.
# The folder is a small tmpfs of its own (or, where mounting is not allowed,
# the program's file size limit is lowered and raised from outside).
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"

binary_size="$(stat -c %s "$E2E_PROGRAM")"
mode=limit
if [ -z "${OER_E2E_NO_MOUNT:-}" ] && mount_tmpfs roomy $((binary_size + 70 * 1024 * 1024)); then
    E2E_APP_DIR="$E2E_WORK/roomy"
    cp "$E2E_PROGRAM" "$E2E_APP_DIR/" || fail "the program does not fit on the tmpfs"
    mode=tmpfs
else
    E2E_APP_DIR="$(new_program_folder limited)"
    command -v prlimit >/dev/null || fail "no prlimit to lower the program's file size limit"
fi
echo "mode: $mode"

start_program 1
login 20240305 钱芳
file="$(start_recording)"
begun="$(birth_time "$file")"
[ -n "$begun" ] || begun="$(now)"

sleep 10
full_size="$(stat -c %s "$file")"
if [ "$mode" = tmpfs ]; then
    # Another program writes until nothing is left.
    head -c 200M /dev/zero >"$E2E_APP_DIR/filler" 2>/dev/null || true
    echo "filled: $(df -B1 --output=avail "$E2E_APP_DIR" | tail -1) bytes free, recording $full_size bytes"
else
    prlimit --pid "$E2E_PID" --fsize="$full_size:" || fail "could not lower the file size limit"
fi
sleep 15
stuck_size="$(stat -c %s "$file")"
if [ "$mode" = tmpfs ]; then
    rm -f "$E2E_APP_DIR/filler"
else
    prlimit --pid "$E2E_PID" --fsize=unlimited: || fail "could not raise the file size limit"
fi
echo "freed: the recording was $stuck_size bytes while the disk was full"
[ "$stuck_size" -lt $((full_size + 12000)) ] || fail "the file grew from $full_size to $stuck_size bytes on a full disk"

wait_box "录音已完整保存，没有丢失" 90
stopped="$(now)"
answer_boxes_through 1 "录音考试结束，需要打开录音文件检查吗？" 30
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"
echo "boxes:"; sed 's/^/  /' "$OER_BOX_LOG"
grep -qF "暂存在内存中" "$OER_BOX_LOG" || fail "the stop did not say that the sound waited in memory"

# The whole minute, every frame whole.
open_s="$(awk -v a="$begun" -v b="$stopped" 'BEGIN { printf "%.1f", b - a }')"
check_mp3 "$file" 60.0 61.8
errors="$(ffmpeg -nostdin -v error -i "$file" -f null - 2>&1)"
[ -z "$errors" ] || fail "ffmpeg found errors: $errors"
copy="$E2E_APP_DIR/mymp3/mp3record.mp3"
cmp -s "$file" "$copy" || fail "the fixed-path copy differs from the recording"
echo "open about $open_s s; file $(stat -c %s "$file") bytes, decoded $(mp3_field "$file" seconds) s"
echo "1 passed, 0 failed"
