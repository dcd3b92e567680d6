#!/usr/bin/env bash
# The room's broker in the middle of a real exam: the console started while
# the station records must show the whole room within 2 s of its connection
# (the state is retained); the broker killed and started again must find
# station and console back, the grid whole, within 5 s of the restart; and
# the recording must have lost nothing (decoded length = time open +- 0.5 s,
# the tone throughout), with no box before the stop.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-sound.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-gaps.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-room.sh"

private_sound_server

private_broker
station_settings st01
start_program 1
login 20240309 孙丽
begin_recording

# (1) The console joins 3 s into the exam.
wait_until 3
start_console
linked="$(wait_console 20 0 - link '已连接')" || fail "the console never connected: $(cat "$E2E_WORK/console.out")"
shown="$(wait_console 10 0 st01 'neutral' '20240309 孙丽 \| 录音中')" || fail "the console never showed st01"
after="$(awk -v a="$linked" -v b="$shown" 'BEGIN { printf "%.3f", (b - a) / 1000 }')"
echo "room shown $after s after the console connected"
awk -v d="$after" 'BEGIN { exit !(d <= 2.0) }' || fail "the room took $after s to show"

# (2) The broker killed (as a crash would end it) and started again 3 s later.
wait_until 6
kill -KILL "$(cat "$OER_MQTT_DIR/mosquitto.pid")"
rm -f "$OER_MQTT_DIR/mosquitto.pid"
sleep 3
mqtt_broker up 2>/dev/null || fail "the broker did not start again"
restarted="$(date +%s%3N)"
console_back="$(wait_console 10 "$restarted" - link '已连接')" || fail "the console did not reconnect"
station_back="$(wait_console 10 "$restarted" st01 state '.')" || fail "no state from the station after the restart"
back="$(awk -v a="$restarted" -v b="$console_back" -v c="$station_back" 'BEGIN { m = b > c ? b : c; printf "%.3f", (m - a) / 1000 }')"
echo "grid whole again $back s after the broker was back"
awk -v d="$back" 'BEGIN { exit !(d <= 5.0) }' || fail "the grid took $back s after the restart"

wait_until 14
stop_unharmed
echo "1 passed, 0 failed"
