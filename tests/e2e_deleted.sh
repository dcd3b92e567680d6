#!/usr/bin/env bash
# A one-minute exam whose recording file is deleted 10 s in: at the stop the
# file is back under its name with the whole minute, decodes without a single
# error in ffmpeg, the fixed-path copy is the same bytes, and the stop tells
# that it was deleted.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"

start_program 1
login 20240306 孙伟
file="$(start_recording)"
sleep 10
rm -f "$file"
[ ! -e "$file" ] || fail "could not delete $file"
# Noticed at the next batch, at most six seconds later.
for _ in $(seq 1 100); do
    [ -e "$file" ] && break
    sleep 0.1
done
[ -e "$file" ] || fail "the recording file was not written again within 10 s"
echo "back under its name: $(stat -c %s "$file") bytes"

wait_box "录音已完整保存，没有丢失" 90
answer_boxes_through 1 "录音考试结束，需要打开录音文件检查吗？" 30
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"
echo "boxes:"; sed 's/^/  /' "$OER_BOX_LOG"
grep -qF "被删除或替换" "$OER_BOX_LOG" || fail "the stop did not tell that the file was deleted"
[ "$(opened_path)" = "$file" ] || fail "opened \"$(opened_path)\", expected $file"

check_mp3 "$file" 60.0 61.8
errors="$(ffmpeg -nostdin -v error -i "$file" -f null - 2>&1)"
[ -z "$errors" ] || fail "ffmpeg found errors: $errors"
cmp -s "$file" "$E2E_WORK/app/mymp3/mp3record.mp3" || fail "the fixed-path copy differs from the recording"
ls "$(dirname "$file")" | grep -q restore && fail "a temporary file was left: $(ls "$(dirname "$file")")"
echo "1 passed, 0 failed"
