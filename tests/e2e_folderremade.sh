#!/usr/bin/env bash
# A one-minute exam whose recording folder is removed and at once made again,
# empty (a cleaning script), 15 s in: the recording is written back under its
# name, the manifest follows, and at the stop both hold the whole minute.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-keeping.sh"

start_program 1
login 20240308 吴敏
file="$(start_recording)"
sleep 15
rm -rf "$E2E_RECORDING_DIR" && mkdir "$E2E_RECORDING_DIR"
[ -e "$file" ] && fail "the recording survived the removal of its folder"
wait_back "$file"
# The manifest follows within its 10 s.
for _ in $(seq 1 150); do
    [ -e "$file.json" ] && break
    sleep 0.1
done
[ -e "$file.json" ] || fail "the manifest was not written again within 15 s"
finish_and_check "$file" "录音文件在录音中被删除或替换，已按原名重新写入全部录音"
echo "1 passed, 0 failed"
