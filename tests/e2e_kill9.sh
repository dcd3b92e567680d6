#!/usr/bin/env bash
# The program killed outright (SIGKILL, as by a crash or the power button's
# cousin, the task manager) 40 s into an exam at the exam settings: it gets no
# chance to finish anything, yet the file must decode to everything written
# batch by batch, at least 40 s less one batch of six seconds and a second of
# slack. The program has no say here; what counts is what it already wrote.
# Its capture process must not outlive it.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"

start_program 5
login 20240302 王芳
file="$(start_recording)"
begun="$(birth_time "$file")"
[ -n "$begun" ] || begun="$(now)"
until awk -v a="$begun" -v b="$(now)" 'BEGIN { exit !(b - a >= 40) }'; do sleep 0.1; done
capture="$(pgrep -P "$E2E_PID" -x oer-capture)" || fail "no capture process under the program"
killed="$(now)"
kill -9 "$E2E_PID"
wait_exit 10
[ "$E2E_STATUS" = 137 ] || fail "exit status $E2E_STATUS, expected 137 (killed)"
# Its capture process ends with it and leaves no stream behind.
for _ in $(seq 50); do running "$capture" || break; sleep 0.1; done
running "$capture" && fail "the capture process $capture outlived the program"

elapsed="$(awk -v a="$begun" -v b="$killed" 'BEGIN { printf "%.3f", b - a }')"
lo="$(awk -v e="$elapsed" 'BEGIN { printf "%.3f", e - 7 }')"
hi="$(awk -v e="$elapsed" 'BEGIN { printf "%.3f", e + 0.5 }')"
check_mp3 "$file" "$lo" "$hi"
echo "killed $elapsed s after the file was created; decoded $(mp3_field "$file" seconds) s (at least $lo expected)"
[ -s "$OER_BOX_LOG" ] && fail "a box was shown before the kill: $(cat "$OER_BOX_LOG")"
echo "1 passed, 0 failed"
