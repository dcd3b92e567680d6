#!/usr/bin/env bash
# The capture process is killed 20 times in one exam, at moments of every
# kind: while it reads and sends in the ordinary way; while the program is
# held and the process is in the middle of a message the program will never
# read whole; just after the program runs again and takes the backlog; and
# while a new process is still opening. Each time a new one takes over and
# the time between is a gap, however much the dead one held back. Time marks
# played beside the tone must stay at their true times in the file (0.1 s
# either way), and the file is as long as the time it was open.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-gaps.sh"

MARKS="$E2E_SOURCE/tests/fixtures/tone-marks.py"
# A second of it queued on the server, and flowing before the exam starts: a
# player that runs dry on a loaded machine would move the marks in the
# source itself, which no recorder could keep.
setsid bash -c "'$MARKS' play | pacat --device=oer_sink --raw --rate=44100 --channels=2 --format=s16le \
    --latency-msec=1000 --client-name=oer-marks" </dev/null >/dev/null 2>&1 &
E2E_CLEANUPS+=("kill -- -$! 2>/dev/null")
for _ in $(seq 1 200); do
    pactl list sink-inputs 2>/dev/null | grep -qF 'application.name = "oer-marks"' && break
    sleep 0.1
done
pactl list sink-inputs 2>/dev/null | grep -qF 'application.name = "oer-marks"' || fail "the marks do not play"
sleep 2

capture() { pgrep -P "$E2E_PID" -x oer-capture | grep -vx -- "${1:-none}" | head -1 || true; }
# Waits for a capture process other than the given one and prints it.
replaced() { # old-pid
    local p
    for _ in $(seq 1 200); do
        p="$(capture "$1")"
        if [ -n "$p" ]; then echo "$p"; return 0; fi
        sleep 0.05
    done
    fail "the capture process $1 was not replaced within 10 s"
}

start_program 1
login 20240310 孙宁
begin_recording
pid="$(replaced none)"
for i in $(seq 0 19); do
    wait_until "$(awk -v i="$i" 'BEGIN { printf "%.2f", 2 + i * 2.1 + (i * 0.37) % 0.9 }')"
    case $((i % 5)) in
    1) # held, its last message half sent
        kill -STOP "$E2E_PID"; sleep 2
        kill -KILL "$pid"; sleep 0.3
        kill -CONT "$E2E_PID"; how="while the program was held" ;;
    3) # the program runs again and takes the backlog
        kill -STOP "$E2E_PID"; sleep 2
        kill -CONT "$E2E_PID"; sleep 0.1
        kill -KILL "$pid"; how="as the program took its backlog" ;;
    *) kill -KILL "$pid"; how="" ;;
    esac
    echo "killed $pid at $(since_start) s $how"
    pid="$(replaced "$pid")"
    if [ "$i" = 12 ]; then # the new one before it has started
        kill -KILL "$pid"
        echo "killed $pid at $(since_start) s as it opened"
        pid="$(replaced "$pid")"
    fi
done
wait_until "$(add "$(since_start)" 4)"
stop_by_button
echo "open $E2E_OPEN s"
answer_boxes_through 2 "录音文件可能不完整" 30
echo "boxes:"; sed 's/^/  /' "$OER_BOX_LOG"
grep -qF "录音进程意外退出，已重新启动" "$OER_BOX_LOG" || fail "the restarts are not reported"
close_window 口语录音考试工具
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"

report="$("$MARKS" check "$E2E_FILE")" || {
    printf '%s\n' "$report" | sed 's/^/  /'
    fail "time marks out of place"
}
printf '%s\n' "$report" | sed 's/^/  /'
seconds="$(printf '%s\n' "$report" | awk '$1 == "seconds" { print $2 }')"
check_length "$seconds" "$E2E_OPEN"
echo "1 passed, 0 failed"
