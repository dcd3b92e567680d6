#!/usr/bin/env bash
# The capture process is held (SIGSTOP) for 15 s while the program runs on,
# then goes on: the sound server keeps that sound for it, so nothing is
# lost. The stop must not call the recording incomplete nor list a gap or a
# span without signal, and the file holds the tone all through the time it
# was open (ffmpeg finds no silence in it).
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-gaps.sh"

start_program 1
login 20240312 陈红
begin_recording
helper="$(pgrep -P "$E2E_PID" -x oer-capture)" || fail "no capture process under the program"
wait_until 5
echo "capture process held at $(since_start) s"
kill -STOP "$helper"
sleep 15
kill -CONT "$helper"
echo "capture process on again at $(since_start) s"
wait_until "$(add "$(since_start)" 6)"
[ "$(pgrep -P "$E2E_PID" -x oer-capture)" = "$helper" ] || fail "the capture process was replaced"
stop_by_button
echo "open $E2E_OPEN s"
# A box of the stop would hold the window open: the exit fails then.
close_window 口语录音考试工具
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"
echo "boxes:"; sed 's/^/  /' "$OER_BOX_LOG"
grep -qF "可能不完整" "$OER_BOX_LOG" && fail "the stop called a whole recording incomplete"
grep -qF "缺失" "$OER_BOX_LOG" && fail "the stop listed a gap"
grep -qF "没有声音" "$OER_BOX_LOG" && fail "the stop listed a span without signal"
python3 - "$E2E_FILE.json" <<'PY' || fail "the manifest lists a loss"
import json, sys
m = json.load(open(sys.argv[1], encoding="utf-8"))
print("manifest gaps", m["gaps"], "noSignal", m["noSignal"])
sys.exit(1 if m["gaps"] or m["noSignal"] else 0)
PY
report="$("$E2E_SOURCE/tests/fixtures/tone-silence.py" "$E2E_FILE")" || fail "ffmpeg cannot decode $E2E_FILE"
printf '%s\n' "$report" | sed 's/^/  /'
silence="$(printf '%s\n' "$report" | awk '$1 == "silence" { print $2 }')"
[ -n "$silence" ] || fail "tone-silence.py gave no sum"
awk -v s="$silence" 'BEGIN { exit !(s < 0.1) }' || fail "the file holds $silence s of silence"
check_length "$(printf '%s\n' "$report" | awk '$1 == "seconds" { print $2 }')" "$E2E_OPEN"
echo "1 passed, 0 failed"
