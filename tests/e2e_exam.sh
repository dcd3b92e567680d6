#!/usr/bin/env bash
# A whole one-minute exam with the real program: log in, start, let the time
# run out, answer OK to the offer to open the recording. Both the timestamped
# file and the fixed-path copy must hold about 61 s of the source, and the
# recorded file must be the one handed to the desktop.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"

start_program 1
login 20240301 李明
file="$(start_recording)"
case "$(basename "$file")" in
    [0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]_20240301_李明.Mp3) ;;
    *) fail "unexpected file name $(basename "$file")" ;;
esac

wait_box "录音考试结束，需要打开录音文件检查吗？" 90
answer_box Confirm Return
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"

grep -qF "录音文件可能不完整" "$OER_BOX_LOG" && fail "the stop reported a failure"
opened="$(cat "$E2E_WORK/opened.log" 2>/dev/null || true)"
opened_path="$(python3 -c 'import sys, urllib.parse as u; print(u.unquote(u.urlparse(sys.argv[1]).path))' "$opened")"
[ "$opened_path" = "$file" ] || fail "opened \"$opened\", expected $file"
check_mp3 "$file" 60.0 61.8
copy="$E2E_WORK/app/mymp3/mp3record.mp3"
[ -f "$copy" ] || fail "no fixed-path copy"
cmp -s "$file" "$copy" || fail "the fixed-path copy differs from the recording"
echo "1 passed, 0 failed"
