#!/usr/bin/env bash
# The Debian package, made by CPack from this build: its contents and
# dependencies, apt's view of installing it, lintian, desktop-file-validate
# and appstreamcli with no error; then, unpacked into a throwaway root (so
# that the machine's /usr and /etc stay as they are), the installed program
# starts offscreen as installed, and with the package's own system settings
# records an exam into the user's home folder, never beside itself.
set -euo pipefail

if [ -z "${OER_E2E_INNER:-}" ]; then
    OER_PACKAGE_WORK="$(mktemp -d /tmp/oer-package.XXXXXX)"
    export OER_PACKAGE_WORK
    # Removed by the recording part below, or here when it does not run.
    trap 'rm -rf "$OER_PACKAGE_WORK"' EXIT
    work="$OER_PACKAGE_WORK"
    fail() { echo "FAIL: $*"; exit 1; }

    cpack --config "${OER_BINARY_DIR:?}/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 \
        || { cat "$work/cpack.log"; fail "cpack"; }
    deb="$(ls "$work"/pkg/*.deb)"
    echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

    contents="$(dpkg-deb -c "$deb" | awk '{ print $6 }')"
    for path in ./usr/bin/oral-exam-recorder ./usr/libexec/oral-exam-recorder/oral-exam-recorder-capture \
        ./usr/share/applications/org.oralexam.recorder.desktop \
        ./usr/share/metainfo/org.oralexam.recorder.metainfo.xml \
        ./usr/share/icons/hicolor/16x16/apps/org.oralexam.recorder.png \
        ./usr/share/icons/hicolor/48x48/apps/org.oralexam.recorder.png \
        ./usr/share/icons/hicolor/256x256/apps/org.oralexam.recorder.png \
        ./usr/share/icons/hicolor/scalable/apps/org.oralexam.recorder.svg \
        ./etc/xdg/oral-exam-recorder/oral-exam-recorder.ini \
        ./usr/share/doc/oral-exam-recorder/examples/oral-exam-recorder.ini \
        ./usr/share/doc/oral-exam-recorder/copyright ./usr/share/man/man1/oral-exam-recorder.1.gz; do
        printf '%s\n' "$contents" | grep -qxF "$path" || fail "the package lacks $path"
    done
    # The room console, when this build has it: program, menu entry, manual
    # page and the broker's example configuration.
    room_console=""
    if [ -x "$OER_BINARY_DIR/oral-exam-room" ]; then
        room_console=1
        for path in ./usr/bin/oral-exam-room ./usr/share/applications/org.oralexam.room.desktop \
            ./usr/share/man/man1/oral-exam-room.1.gz ./usr/share/doc/oral-exam-recorder/examples/oral-exam-room.ini \
            ./usr/share/doc/oral-exam-recorder/examples/mosquitto-oral-exam.conf \
            ./usr/share/doc/oral-exam-recorder/examples/mosquitto-oral-exam.acl; do
            printf '%s\n' "$contents" | grep -qxF "$path" || fail "the package lacks $path"
        done
    fi
    [ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/xdg/oral-exam-recorder/oral-exam-recorder.ini ] \
        || fail "the system settings are not a conffile"
    depends="$(dpkg-deb -f "$deb" Depends)"
    for library in libqt6widgets6 libpulse0 libmp3lame0 libc6; do
        printf '%s' "$depends" | grep -q "$library" || fail "Depends lacks $library: $depends"
    done
    echo "depends: $depends"
    # apt resolves every dependency on this machine (as root, a dry run).
    if [ "$(id -u)" = 0 ]; then
        apt-get install --simulate -q "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get cannot install the package"; }
        grep -q "^Inst oral-exam-recorder " "$work/apt.log" || { cat "$work/apt.log"; fail "apt-get would not install it"; }
    fi

    lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || { cat "$work/lintian.log"; fail "lintian found errors"; }
    grep -E '^[EW]: ' "$work/lintian.log" && fail "lintian: errors or warnings above"
    echo "lintian: no error, no warning"

    root="$work/root"
    dpkg -x "$deb" "$root"
    desktop-file-validate "$root/usr/share/applications/org.oralexam.recorder.desktop" 2>&1 | grep -v ': hint: ' \
        && fail "desktop-file-validate: see above"
    desktop-file-validate "$root/usr/share/applications/org.oralexam.recorder.desktop" >/dev/null 2>&1 \
        || fail "desktop-file-validate failed"
    # Each menu entry starts the program the package installs, by its name
    # on the PATH.
    for entry in org.oralexam.recorder ${room_console:+org.oralexam.room}; do
        desktop="$root/usr/share/applications/$entry.desktop"
        if [ "$entry" != org.oralexam.recorder ]; then # validated above
            desktop-file-validate "$desktop" 2>&1 | grep -v ': hint: ' && fail "desktop-file-validate $entry: see above"
            desktop-file-validate "$desktop" >/dev/null 2>&1 || fail "desktop-file-validate $entry failed"
        fi
        exec_line="$(grep -m1 '^Exec=' "$desktop" | cut -d= -f2-)"
        program="${exec_line%% *}"
        case "$program" in */*) fail "$entry: Exec names a path, not a program on the PATH: $exec_line" ;; esac
        [ -x "$root/usr/bin/$program" ] || fail "$entry: Exec=$exec_line, but the package has no /usr/bin/$program"
        echo "$entry: Exec=$exec_line, installed as /usr/bin/$program"
    done
    if [ -n "$room_console" ]; then
        manual="$(zcat "$root/usr/share/man/man1/oral-exam-room.1.gz")"
        grep -q '^\.TH ORAL-EXAM-ROOM 1' <<<"$manual" || fail "the console's manual page has no title: $(head -3 <<<"$manual")"
        warnings="$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/oral-exam-room.1.gz" 2>&1 >/dev/null)"
        [ -z "$warnings" ] || fail "the console's manual page: $warnings"
        echo "console: manual page oral-exam-room(1) renders without a warning"
    fi
    appstreamcli validate --no-net "$root/usr/share/metainfo/org.oralexam.recorder.metainfo.xml" \
        || fail "appstreamcli validate failed"
    for size in 16 22 24 32 48 64 128 256; do
        file "$root/usr/share/icons/hicolor/${size}x$size/apps/org.oralexam.recorder.png" \
            | grep -q "PNG image data, $size x $size" || fail "the ${size}px icon is not ${size}x$size"
    done
    echo "validators: desktop entry, AppStream metainfo and icons pass"

    # The installed program starts offscreen, reads the package's settings
    # without a complaint and shows the login.
    home="$work/home"
    mkdir -p "$home"
    started="$(HOME="$home" XDG_CONFIG_DIRS="$root/etc/xdg" XDG_CONFIG_HOME="$home/.config" QT_QPA_PLATFORM=offscreen \
        OER_EXIT_WHEN_LOGIN_SHOWN=1 OER_BOX_LOG="$work/boxes.log" timeout 60 "$root/usr/bin/oral-exam-recorder" 3 2>&1)" \
        || fail "the installed program did not start: $started"
    printf '%s\n' "$started" | grep -qx "shown" || fail "the installed program did not show the login: $started"
    [ ! -s "$work/boxes.log" ] || fail "boxes at start-up: $(cat "$work/boxes.log")"
    echo "installed program: starts offscreen, login shown, no box"
fi

# The recording, under a display and with the private sound server.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-gaps.sh"
E2E_CLEANUPS+=("rm -rf '$OER_PACKAGE_WORK'")
root="$OER_PACKAGE_WORK/root"
export HOME="$E2E_WORK/home"
mkdir -p "$HOME"
export XDG_CONFIG_DIRS="$root/etc/xdg" XDG_CONFIG_HOME="$HOME/.config"
E2E_APP_DIR="$root/usr/bin"
E2E_RECORDING_DIR="$HOME/口语录音"
before="$(find "$root" -printf '%p %s %T@\n' | sort)"

start_program 1
login 20240309 冯雪
begin_recording
file="$E2E_FILE"
sleep 4
# The sound comes through the package's own capture process.
capture="$(pgrep -P "$E2E_PID" -x oer-capture || true)"
[ -n "$capture" ] || fail "no capture process under the program"
[ "$(readlink "/proc/$capture/exe")" = "$root/usr/libexec/oral-exam-recorder/oral-exam-recorder-capture" ] ||
    fail "the capture process is $(readlink "/proc/$capture/exe")"
focus 口语录音考试工具
xdotool key alt+s
answer_boxes_through 1 "录音考试正在进行，您要终止录音考试吗？" 10
open="$(recording_open)"
close_window 口语录音考试工具
wait_exit 20
[ "$E2E_STATUS" = 0 ] || fail "exit status $E2E_STATUS"
[ "$(box_count)" = 1 ] || fail "the stop showed $(tail -n 1 "$OER_BOX_LOG")"

[ "$(dirname "$file")" = "$HOME/口语录音" ] || fail "recorded to $file"
check_mp3 "$file" "$(add "$open" -0.5)" "$(add "$open" 0.5)"
cmp -s "$file" "$HOME/口语录音/mymp3/mp3record.mp3" || fail "no fixed-path copy under the recording folder"
"$root/usr/bin/oral-exam-recorder" --verify "$file.json" || fail "--verify of the installed program"
[ "$before" = "$(find "$root" -printf '%p %s %T@\n' | sort)" ] || fail "the program wrote into its installed tree"
echo "installed program: recorded $(basename "$file") into ~/口语录音"
echo "1 passed, 0 failed"
