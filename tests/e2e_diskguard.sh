#!/usr/bin/env bash
# The disk-space guard with the real program: the settings put the recording
# folder on a tmpfs of 80 MiB. A 60-minute exam needs 2 x 14.4 MB + 64 MiB
# (91.5 MB) and is refused with the error box that says what it needs and
# what is free, leaving nothing behind; a 1-minute exam (64.5 MB) starts. The
# disk is then filled by another writer so that the rest of the exam and its
# copy no longer fit: within 10 s the recording notes it, and the stop tells.
# Where mounting is not allowed, the refused exam is one longer than the real
# disk holds, and the filling step is skipped.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"

if [ -z "${OER_E2E_NO_MOUNT:-}" ] && mount_tmpfs recordings $((80 * 1024 * 1024)); then
    long=60
    mounted=1
    echo "mode: tmpfs of 80 MiB"
else
    mkdir -p "$E2E_WORK/recordings"
    avail="$(df -B1 --output=avail "$E2E_WORK/recordings" | tail -1)"
    long=$((avail / 480000 + 60))
    mounted=""
    echo "mode: mounting not allowed; a $long-minute exam on $avail free bytes"
fi
E2E_RECORDING_DIR="$E2E_WORK/recordings/录音"
write_settings "[recording]
folder=$E2E_RECORDING_DIR"

# Refused.
start_program "$long"
login 20240307 吴刚
window 口语录音考试工具 >/dev/null
sleep 0.5
focus 口语录音考试工具
xdotool key alt+r
answer_boxes_through 1 "磁盘空间不足，不能开始录音" 15
line="$(sed -n 1p "$OER_BOX_LOG")"
printf '%s\n' "$line" | grep -q $'^3\t' || fail "the refusal is not the error box: $line"
printf '%s' "$line" | grep -qE "需要 [0-9.]+ MB 可用空间.*只有 [0-9.]+ MB 可用" || fail "the box does not say both figures: $line"
[ -z "$mounted" ] || printf '%s' "$line" | grep -qF "需要 91.5 MB" || fail "not the 91.5 MB a 60-minute exam needs: $line"
echo "refused: $(printf '%s' "$line" | cut -f3)"
close_window 口语录音考试工具
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS after the refusal"
[ "$(box_count)" = 1 ] || fail "more boxes after the refusal: $(cat "$OER_BOX_LOG")"
[ -z "$(find "$E2E_WORK/recordings" -type f)" ] || fail "the refused start left $(find "$E2E_WORK/recordings" -type f)"

# Accepted; then the disk fills under it.
: >"$OER_BOX_LOG"
start_program 1
login 20240308 郑华
file="$(start_recording)"
if [ -n "$mounted" ]; then
    # About 300 KB left: the minute itself (240 KB) still fits, its copy not.
    fallocate -l $(($(df -B1 --output=avail "$E2E_WORK/recordings" | tail -1) - 300 * 1000)) "$E2E_WORK/recordings/filler" \
        || fail "cannot fill the tmpfs"
    sleep 12
else
    sleep 3
fi
focus 口语录音考试工具
xdotool key alt+s
answer_boxes_through 1 "录音考试正在进行，您要终止录音考试吗？" 10
if [ -n "$mounted" ]; then
    # A warning of what may come is no loss: the recording itself is whole.
    answer_boxes_through 2 "录音已完整保存，没有丢失。录音中发生过：录音文件夹的磁盘空间不够录完这场考试" 10
    python3 - "$file.json" <<'PY' || fail "the manifest does not list the warning"
import json, sys
m = json.load(open(sys.argv[1], encoding="utf-8"))
sys.exit(not any(f.startswith("录音文件夹的磁盘空间不够录完这场考试") for f in m["failures"]))
PY
    echo "warned: $(sed -n 2p "$OER_BOX_LOG" | cut -f3)"
fi
close_window 口语录音考试工具
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"
check_mp3 "$file" 2 20
echo "2 passed, 0 failed"
[ -n "$mounted" ] || skip "the disk filled under the recording: mounting is not allowed here"
