#!/usr/bin/env bash
# The recorded source is suspended for 10 s mid-exam (pactl suspend-sink on
# the sink whose monitor is the source). The recording must keep its
# timeline: 10 s of silence where the sound stopped, the tone after it at its
# real time, the file as long as the time open, and the stop must say when,
# how long and why. A sound server of its own, so no other test hears it.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-gaps.sh"

private_sound_server

start_program 1
login 20240307 吴敏
begin_recording
wait_until 8
suspended_at="$(since_start)"
pactl --server="$PULSE_SERVER" suspend-sink oer_sink 1 || fail "cannot suspend the sink"
wait_until "$(add "$suspended_at" 10)"
pactl --server="$PULSE_SERVER" suspend-sink oer_sink 0 || fail "cannot resume the sink"
resumed_at="$(since_start)"
wait_until "$(add "$resumed_at" 8)"
stop_by_button
echo "suspended $suspended_at-$resumed_at s; open $E2E_OPEN s"
answer_boxes_through 2 "录音文件可能不完整" 20
echo "boxes:"; sed 's/^/  /' "$OER_BOX_LOG"
close_window 口语录音考试工具
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"

read_gap
[ "$GAP_CAUSE" = "录音设备被挂起" ] || fail "unexpected cause: $GAP_CAUSE"
awk -v s="$GAP_START" -v l="$GAP_LENGTH" -v a="$suspended_at" -v b="$resumed_at" \
    'BEGIN { exit !(s <= a && s + 1 >= a - 0.6 && l >= b - a - 0.7 && l <= b - a + 0.7) }' ||
    fail "the gap ($GAP_START s, $GAP_LENGTH s) is not the suspension $suspended_at-$resumed_at s"
check_seconds "$E2E_FILE" "$E2E_OPEN" "$GAP_START" "$GAP_LENGTH"
echo "1 passed, 0 failed"
