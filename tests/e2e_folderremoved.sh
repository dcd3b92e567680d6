#!/usr/bin/env bash
# A one-minute exam whose recording folder is removed whole (rm -rf) 15 s in:
# the folder is made again and the recording written back under its name, so
# that at the stop file and manifest hold the whole minute, --verify passes,
# and the stop says the folder was removed and nothing was lost.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-keeping.sh"

start_program 1
login 20240307 周杰
file="$(start_recording)"
sleep 15
rm -rf "$E2E_RECORDING_DIR"
[ ! -e "$E2E_RECORDING_DIR" ] || fail "could not remove $E2E_RECORDING_DIR"
wait_back "$file"
echo "back under its name: $(stat -c %s "$file") bytes"
finish_and_check "$file" "录音文件夹在录音中被删除，已重新创建并按原名写回全部录音"
echo "1 passed, 0 failed"
