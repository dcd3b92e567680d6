#!/usr/bin/env bash
# A termination signal in the middle of an exam: SIGTERM, SIGINT and SIGHUP
# each end a five-minute exam about 8 s into the recording. The program must
# finish the file with everything captured up to the signal, make the
# fixed-path copy, show nothing, and end with status 0.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-gaps.sh"

passed=0
for signal in TERM INT HUP; do
    E2E_APP_DIR="$(new_program_folder "sig$signal")"
    export OER_BOX_LOG="$E2E_WORK/boxes-$signal.log"
    : >"$OER_BOX_LOG"
    start_program 5
    login 7"$signal" "考生$signal"
    begin_recording
    file="$E2E_FILE"
    case "$(basename "$file")" in
        [0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]_7${signal}_考生$signal.Mp3) ;;
        *) fail "SIG$signal: unexpected file name $(basename "$file")" ;;
    esac
    sleep 8
    kill "-$signal" "$E2E_PID"
    wait_exit 20
    [ "$E2E_STATUS" = 0 ] || fail "SIG$signal: exit status $E2E_STATUS"

    # Nothing to tell the candidate: the recording ended as a stop does.
    [ -s "$OER_BOX_LOG" ] && fail "SIG$signal: a box was shown: $(cat "$OER_BOX_LOG")"
    [ "$(find "$E2E_APP_DIR" -maxdepth 1 -name '*.Mp3' | wc -l)" = 1 ] || fail "SIG$signal: not exactly one recording"
    copy="$E2E_APP_DIR/mymp3/mp3record.mp3"
    [ -f "$copy" ] || fail "SIG$signal: no fixed-path copy"
    cmp -s "$file" "$copy" || fail "SIG$signal: the fixed-path copy differs from the recording"

    expected="$(recording_open)"
    lo="$(awk -v e="$expected" 'BEGIN { printf "%.3f", e - 0.5 }')"
    hi="$(awk -v e="$expected" 'BEGIN { printf "%.3f", e + 0.5 }')"
    check_mp3 "$file" "$lo" "$hi"
    echo "SIG$signal: decoded $(mp3_field "$file" seconds) s, $expected s open by the program's log"
    passed=$((passed + 1))
done
echo "$passed passed, 0 failed"
