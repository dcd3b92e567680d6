#!/usr/bin/env bash
# A one-minute exam whose recording file is overwritten in place 10 s in (cp
# of another file onto it: the same inode, other bytes): the program notices
# at its next batch, writes the whole recording again from its private copy,
# and at the stop file, manifest and --verify agree on the whole minute, and
# the stop says what happened.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-keeping.sh"

start_program 1
login 20240309 郑洁
file="$(start_recording)"
sleep 10
inode="$(stat -c %i "$file")"
head -c 5000 /dev/urandom >"$E2E_WORK/other"
cp "$E2E_WORK/other" "$file"
[ "$(stat -c %i "$file")" = "$inode" ] || fail "cp made a new file instead of overwriting"
# Noticed and written again at the next batch.
for _ in $(seq 1 100); do
    [ "$(stat -c %s "$file")" -gt 5000 ] && ! cmp -s -n 5000 "$file" "$E2E_WORK/other" && break
    sleep 0.1
done
cmp -s -n 5000 "$file" "$E2E_WORK/other" && fail "the overwritten file was not written again within 10 s"
finish_and_check "$file" "录音文件在录音中被其他程序改写，已按原样重新写入全部录音，没有丢失"
echo "1 passed, 0 failed"
