#!/usr/bin/env bash
# A one-minute exam whose program folder fills up about half-way: the folder
# is a tmpfs with room enough for the disk-space guard to let the exam start,
# which another writer fills right after the start but for about 120 KiB (or,
# where mounting is not allowed, the program may write no file larger than
# 120 KiB). The recording must run on to its automatic stop without a crash,
# the stop must say that the file may be incomplete, and the file must decode
# to what fit.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"

room=$((120 * 1024))
binary_size="$(stat -c %s "$E2E_PROGRAM")"
filler=""
if [ -z "${OER_E2E_NO_MOUNT:-}" ] && mount_tmpfs full $((binary_size + 70 * 1024 * 1024)); then
    E2E_APP_DIR="$E2E_WORK/full"
    cp "$E2E_PROGRAM" "$E2E_APP_DIR/" || fail "the program does not fit on the tmpfs"
    filler="$E2E_APP_DIR/filler"
    echo "mode: tmpfs of $((binary_size + 70 * 1024 * 1024)) bytes, filled to $room bytes free after the start"
else
    E2E_APP_DIR="$(new_program_folder limited)"
    E2E_FSIZE_KB=$((room / 1024))
    echo "mode: mounting not allowed; ulimit -f $E2E_FSIZE_KB for the program"
fi

start_program 1
login 20240303 赵强
file="$(start_recording)"
begun="$(birth_time "$file")"
[ -n "$begun" ] || begun="$(now)"
if [ -n "$filler" ]; then
    # Twice the room: the program keeps a private copy of the recording on
    # the same disk.
    fallocate -l $(($(df -B1 --output=avail "$E2E_APP_DIR" | tail -1) - 2 * room)) "$filler" || fail "cannot fill the tmpfs"
fi

wait_box "录音文件可能不完整" 90
stopped="$(now)"
running="$(awk -v a="$begun" -v b="$stopped" 'BEGIN { printf "%.1f", b - a }')"
kill -0 "$E2E_PID" 2>/dev/null || fail "the program is gone"
awk -v r="$running" 'BEGIN { exit !(r >= 59) }' || fail "the recording stopped after $running s, before the exam's end"
grep -q $'^1\t[^\t]*\t录音文件可能不完整：' "$OER_BOX_LOG" || fail "the incomplete-file box is not a plain box starting with the words"
grep -qF "程序结束前会继续补写" "$OER_BOX_LOG" || fail "the stop did not say that the held sound is still being written"
answer_boxes_through 1 "录音考试结束，需要打开录音文件检查吗？" 30
# The program waits up to 30 s for the disk before it gives up and ends.
wait_exit 60
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"
echo "boxes:"; sed 's/^/  /' "$OER_BOX_LOG"

# The copy went wrong on the full disk or is whole; never a half copy at the
# fixed path.
# The copy follows the file once the program gave up on the rest; on the
# full disk it fails (told on the error output) and leaves nothing behind.
copy="$E2E_APP_DIR/mymp3/mp3record.mp3"
if [ -e "$copy" ]; then
    cmp -s "$file" "$copy" || fail "the fixed-path copy differs from the recording"
else
    [ -z "$(ls -A "$E2E_APP_DIR/mymp3" 2>/dev/null)" ] || fail "the failed copy left $(ls -A "$E2E_APP_DIR/mymp3")"
fi
# The manifest was completed in place on the full disk: the ending is the
# time-up, the file is not whole, and the loss is named.
python3 - "$file.json" "$(stat -c %s "$file")" <<'PY' || fail "the manifest is not as expected: $(cat "$file.json")"
import json, sys
m = json.load(open(sys.argv[1], encoding="utf-8"))
assert m["state"] == "complete" and m["ending"] == "time-up", m["state"]
assert m["fileComplete"] is False and m["size"] == int(sys.argv[2])
assert m["failures"][-1].startswith("磁盘一直没有恢复，录音最后 "), m["failures"][-1]
PY
[ "$(opened_path)" = "$file" ] || fail "opened \"$(opened_path)\", expected $file"

# What fit: about 4000 bytes a second at 32 kbit/s, every byte of it sound.
size="$(stat -c %s "$file")"
fit="$(awk -v s="$size" 'BEGIN { printf "%.3f", s / 4000 }')"
lo="$(awk -v f="$fit" 'BEGIN { printf "%.3f", f - 1 }')"
hi="$(awk -v f="$fit" 'BEGIN { printf "%.3f", f + 0.5 }')"
awk -v f="$fit" 'BEGIN { exit !(f >= 20 && f <= 40) }' || fail "the file holds $size bytes; the disk should have filled at about 30 s"
check_mp3 "$file" "$lo" "$hi"
echo "stop after $running s; file $size bytes = $fit s at 32 kbit/s; decoded $(mp3_field "$file" seconds) s"
echo "1 passed, 0 failed"
