#!/usr/bin/env bash
# The room console watching a real exam: the station program under Xvfb
# recording from a private sound server and publishing to mosquitto (with
# the shipped ACL), the console under the same Xvfb. The console must show
# the station recording with the candidate and a moving level; the source
# muted must turn the tile red within 1 s of the station's own banner and
# back within 1 s of its clearing; a station user writing under another
# station's name must be refused by the broker and never shown; the station
# killed with kill -9 must be shown offline within 1.5 x its keep-alive + 1 s.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-sound.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-room.sh"

private_sound_server
health_log

room_broker
station_settings st01
start_console
t0="$(date +%s%3N)"
start_program 2
login 20240307 吴敏
file="$(start_recording)"

# (1) Recording, with the candidate, and a level that moves.
wait_console 15 "$t0" st01 'neutral' '20240307 吴敏 \| 录音中' >/dev/null ||
    fail "the console never showed st01 recording: $(tail -5 "$OER_CONSOLE_LOG")"
# A steady tone may show one or two values only: the source's volume is
# turned down and up again, so a live meter must show at least three.
for i in $(seq 1 100); do
    [ "$(awk -F'\t' '$2 == "st01" && $3 == "level" { print $4 }' "$OER_CONSOLE_LOG" | sort -u | wc -l)" -ge 3 ] && break
    case $((i % 20)) in
    1) pactl --server="$PULSE_SERVER" set-source-volume oer_sink.monitor 30% ;;
    11) pactl --server="$PULSE_SERVER" set-source-volume oer_sink.monitor 100% ;;
    esac
    sleep 0.1
done
pactl --server="$PULSE_SERVER" set-source-volume oer_sink.monitor 100%
levels="$(awk -F'\t' '$2 == "st01" && $3 == "level" { print $4 }' "$OER_CONSOLE_LOG" | sort -u | tr '\n' ' ')"
[ "$(wc -w <<<"$levels")" -ge 3 ] || fail "the level does not move on the console: $levels"
awk -v l="$levels" 'BEGIN { n = split(l, a, " "); for (i = 1; i <= n; i++) if (a[i] > -40) exit 0; exit 1 }' ||
    fail "no level of the tone on the console: $levels"
echo "levels on the console: $levels"

# (2) A station user writing under st01's name: refused by the broker.
forged_ms="$(date +%s%3N)"
mosquitto_pub -h 127.0.0.1 -p "$OER_MQTT_PORT" -u st02 -P "$OER_MQTT_STATION_PASSWORD" -q 1 -r \
    -t "oral-exam/$E2E_ROOM/st01/state" \
    -m '{"schema":1,"phase":"stopped","examNumber":"999","name":"冒名","delivery":{"state":"verified"}}'
mosquitto_pub -h 127.0.0.1 -p "$OER_MQTT_PORT" -u st02 -P "$OER_MQTT_STATION_PASSWORD" -q 1 -r \
    -t "oral-exam/$E2E_ROOM/st02/state" -m '{"schema":1,"phase":"idle"}'
# The forger's own message comes after the forged one; once it is shown the
# forged one would have been too.
wait_console 10 "$forged_ms" st02 '.' 'st02' >/dev/null || fail "the console never showed st02's own message"
grep -qF "冒名" "$OER_CONSOLE_LOG" && fail "the console showed a message forged under another station's name"

# (3) Muted: red within 1 s of the station's banner, back within 1 s of its end.
sleep 2
muted_ms="$(date +%s%3N)"
pactl --server="$PULSE_SERVER" set-source-mute oer_sink.monitor 1
red_ms="$(wait_console 10 "$muted_ms" st01 '^red$' '没有声音')" || fail "the tile never turned red: $(tail -3 "$OER_CONSOLE_LOG")"
banner_ms="$(awk -F'\t' -v k="$muted_ms" '$1 >= k && $2 == "lblbanner" && $3 == "on" { print $1; exit }' "$OER_HEALTH_LOG")"
[ -n "$banner_ms" ] || fail "no banner logged by the station"
unmuted_ms="$(date +%s%3N)"
pactl --server="$PULSE_SERVER" set-source-mute oer_sink.monitor 0
back_ms="$(wait_console 10 "$unmuted_ms" st01 'neutral' '录音中')" || fail "the tile never left red: $(tail -3 "$OER_CONSOLE_LOG")"
cleared_ms=""
for _ in $(seq 1 50); do
    cleared_ms="$(awk -F'\t' -v k="$unmuted_ms" '$1 >= k && $2 == "lblbanner" && $3 == "off" { print $1; exit }' "$OER_HEALTH_LOG")"
    [ -n "$cleared_ms" ] && break
    sleep 0.1
done
[ -n "$cleared_ms" ] || fail "the station's banner never cleared"
red_after="$(awk -v a="$banner_ms" -v b="$red_ms" 'BEGIN { printf "%.3f", (b - a) / 1000 }')"
back_after="$(awk -v a="$cleared_ms" -v b="$back_ms" 'BEGIN { printf "%.3f", (b - a) / 1000 }')"
echo "tile red $red_ms ms ($red_after s after the banner), back $back_after s after the banner went"
awk -v d="$red_after" 'BEGIN { exit !(d <= 1.0) }' || fail "the tile turned red $red_after s after the banner"
awk -v d="$back_after" 'BEGIN { exit !(d <= 1.0) }' || fail "the tile left red $back_after s after the banner"

# (4) kill -9: offline within 1.5 x 5 s + 1 s.
killed_ms="$(date +%s%3N)"
kill -KILL "$E2E_PID"
E2E_PID=""
gone_ms="$(wait_console 20 "$killed_ms" st01 '^red$' '离线|无响应')" || fail "the tile never went offline: $(tail -3 "$OER_CONSOLE_LOG")"
gone_after="$(awk -v a="$killed_ms" -v b="$gone_ms" 'BEGIN { printf "%.3f", (b - a) / 1000 }')"
echo "offline $gone_after s after kill -9"
awk -v d="$gone_after" 'BEGIN { exit !(d <= 8.5) }' || fail "offline only $gone_after s after kill -9"
[ -s "$OER_BOX_LOG" ] && fail "the station showed a box: $(cat "$OER_BOX_LOG")"
echo "1 passed, 0 failed"
