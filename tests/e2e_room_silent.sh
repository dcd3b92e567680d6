#!/usr/bin/env bash
# A broker that accepts the connection and never answers (nor reads): the
# exam must record as if there were no room status at all: no box before the
# stop, the file as long as the time open (+- 0.5 s) with the tone
# throughout, the program ending normally.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-sound.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-gaps.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-room.sh"

private_sound_server

# Accepts every connection and holds it without reading a byte.
python3 - "$E2E_WORK/silent-port" <<'PY' &
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(50)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
held = []
while True:
    c, _ = s.accept()
    held.append(c)
PY
silent_pid=$!
E2E_CLEANUPS+=("kill $silent_pid 2>/dev/null")
for _ in $(seq 1 100); do [ -s "$E2E_WORK/silent-port" ] && break; sleep 0.05; done
port="$(cat "$E2E_WORK/silent-port")"
write_settings "[station]
name=st01
[room]
broker=mqtt://127.0.0.1:$port
name=silent
user=st01
password=whatever"

start_program 1
login 20240310 钱进
begin_recording
wait_until 15
stop_unharmed
echo "1 passed, 0 failed"
