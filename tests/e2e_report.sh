#!/usr/bin/env bash
# The examiner's report end to end: an exam room's recordings on a real
# WebDAV server (Apache mod_dav): one clean, one with an 8 s muted stretch,
# one with a gap, one interrupted mid-way, one candidate missing. The roster
# builds the report from the server, then Debian's chromium, headless, opens
# index.html from disk: the rows and statuses, the marked spans, every
# player loads its recording, and a mouse click on a marked span moves the
# player to its start. OER_REPORT_SHOT=FILE keeps the page's screenshot.
set -euo pipefail
SRC="${OER_SOURCE_DIR:?}"
ROSTER="${OER_ROSTER:?}"
for tool in chromium espeak-ng sox lame curl; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/install-deps)"; exit 1; }
done
WORK="$(mktemp -d /tmp/oer-report.XXXXXX)"
export OER_WEBDAV_DIR="/tmp/oer-webdav-report-$$"
cleanup() {
    bash "$SRC/scripts/webdav-server" stop >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

bash "$SRC/scripts/webdav-server" start >/dev/null 2>&1 || fail "the WebDAV server did not start"
eval "$(bash "$SRC/scripts/webdav-server" env)"
printf 'machine 127.0.0.1 login %s password %s\n' "$OER_WEBDAV_USER" "$OER_WEBDAV_PASSWORD" >"$WORK/netrc"
chmod 600 "$WORK/netrc"
mkdir -p "$WORK/config"
export XDG_CONFIG_HOME="$WORK/config" XDG_CONFIG_DIRS="$WORK/config"

# Speech for the recordings, without silence at its ends.
speech() { # n text
    espeak-ng -w "$WORK/raw$1.wav" "$2"
    sox "$WORK/raw$1.wav" -r 16000 "$WORK/say$1.wav" silence 1 0.02 -45d reverse silence 1 0.02 -45d reverse
}
speech 1 "Good morning. My name is Anna and I live in a small town near the river."
speech 2 "Last summer we travelled by train to the mountains and climbed every day."
quiet() { sox -n -r 16000 -c 1 -b 16 "$WORK/$1.wav" trim 0 "$2"; }
quiet q1 1; quiet q8 8
sox "$WORK/say1.wav" "$WORK/q1.wav" "$WORK/say2.wav" "$WORK/q1.wav" "$WORK/say1.wav" "$WORK/clean.wav"
sox "$WORK/say1.wav" "$WORK/q8.wav" "$WORK/say2.wav" "$WORK/muted.wav"
sox "$WORK/say2.wav" "$WORK/q1.wav" "$WORK/say1.wav" "$WORK/gap.wav"
sox "$WORK/say1.wav" "$WORK/cut.wav"
MUTED_AT="$(soxi -D "$WORK/say1.wav")"

# Each recording as a station delivers it: <day>/<station>/<file> and its manifest.
deliver() { # wav number name station planned [manifest extras as JSON]
    local file="261213093005_$2_$3.Mp3" folder="$WORK/dav/2026-12-13/$4"
    mkdir -p "$folder"
    lame --quiet -b 64 "$WORK/$1.wav" "$folder/$file"
    python3 - "$folder/$file" "$2" "$3" "$4" "$5" "${6:-{\}}" <<'PY'
import hashlib, json, subprocess, sys
path, number, name, station, planned, extra = sys.argv[1:7]
data = open(path, "rb").read()
seconds = float(subprocess.run(["soxi", "-D", path], capture_output=True, text=True).stdout)
m = {"schema": "oral-exam-recording", "schemaVersion": 1, "state": "complete", "file": path.rsplit("/", 1)[1],
     "size": len(data), "sha256": hashlib.sha256(data).hexdigest(), "examNumber": number, "name": name,
     "station": station, "startTime": "2026-12-13T09:30:05+08:00", "stopTime": "2026-12-13T09:31:06+08:00",
     "plannedSeconds": int(planned), "recordedSeconds": round(seconds, 2), "ending": "time-up",
     "failures": [], "gaps": [], "noSignal": []}
m.update(json.loads(extra))
open(path + ".json", "w").write(json.dumps(m, ensure_ascii=False))
PY
}
deliver clean 1001 王芳 s1 "$(printf '%.0f' "$(soxi -D "$WORK/clean.wav")")"
deliver muted 1002 李明 s2 "$(printf '%.0f' "$(soxi -D "$WORK/muted.wav")")" \
    "{\"noSignal\": [{\"start\": $MUTED_AT, \"length\": 8.0}]}"
deliver gap 1003 张伟 s3 "$(printf '%.0f' "$(soxi -D "$WORK/gap.wav")")" \
    '{"gaps": [{"start": 2.0, "length": 1.0, "cause": "缓冲区不足"}]}'
deliver cut 1004 '<img src=x>赵强' s1 60 '{"ending": "interrupted", "failures": ["录音没有正常结束"]}'
# Up to the server.
(cd "$WORK/dav" && find . -type d | sort | while read -r d; do
    [ "$d" = . ] || curl -sf --netrc-file "$WORK/netrc" -X MKCOL "$OER_WEBDAV_URL${d#./}/" >/dev/null
done && find . -type f | while read -r f; do
    curl -sf --netrc-file "$WORK/netrc" -T "$f" "$OER_WEBDAV_URL$(python3 -c 'import sys,urllib.parse;print(urllib.parse.quote(sys.argv[1][2:]))' "$f")" >/dev/null
done) || fail "upload to the WebDAV server"

printf '考号,姓名\n1001,王芳\n1002,李明\n1003,张伟\n1004,<img src=x>赵强\n1005,刘洋\n' >"$WORK/roster.csv"
status=0
"$ROSTER" "$WORK/roster.csv" "$OER_WEBDAV_URL" --netrc "$WORK/netrc" --html "$WORK/report" >"$WORK/roster.txt" || status=$?
cat "$WORK/roster.txt"
[ "$status" = 1 ] || fail "the roster exits with $status"
[ -f "$WORK/report/index.html" ] || fail "no report"

timeout 300 python3 "$SRC/tests/fixtures/report-browser.py" "$WORK/report/index.html" "$WORK/report.png" \
    >"$WORK/page.json" || fail "the browser did not read the page"
if [ -n "${OER_REPORT_SHOT:-}" ]; then cp "$WORK/report.png" "$OER_REPORT_SHOT"; fi
python3 - "$WORK/page.json" "$MUTED_AT" <<'PY' || fail "the page is not what the report should show"
import json, sys
page = json.load(open(sys.argv[1]))
muted_at = float(sys.argv[2])
rows = {r["number"]: r for r in page["rows"]}
expect = {"1001": "verified", "1002": "no-signal", "1003": "gaps", "1004": "short", "1005": "missing"}
for number, status in expect.items():
    assert rows[number]["status"] == status, (number, rows[number]["status"])
assert [r["number"] for r in page["rows"]] == list(expect), [r["number"] for r in page["rows"]]
assert rows["1005"]["recordings"] == []
assert any("没有正常结束" in p for p in rows["1004"]["recordings"][0]["problems"]), rows["1004"]
assert all(r["recordings"][0]["problems"] == [] for n, r in rows.items() if n in ("1001", "1002", "1003"))
marks = lambda n: rows[n]["recordings"][0]["marks"]
assert marks("1001") == [], marks("1001")
# The muted stretch: its no-signal span and the silence found in the sound
# lie on one place, one button that shades each and plays from the first.
assert len(marks("1002")) == 1 and marks("1002")[0]["kinds"] == ["nosignal", "silence"], marks("1002")
shades = {s["kind"]: s["start"] for s in marks("1002")[0]["shades"]}
assert abs(shades["nosignal"] - muted_at) < 0.01 and abs(shades["silence"] - muted_at) <= 0.25, shades
assert marks("1002")[0]["start"] == min(shades.values()), marks("1002")
assert [m["kinds"] for m in marks("1003")] == [["gap"]] and marks("1003")[0]["start"] == 2.0, marks("1003")
assert len(page["audio"]) == 4 and all(a["error"] == 0 and a["ready"] >= 1 and a["duration"] > 1
                                        for a in page["audio"]), page["audio"]
assert len(page["clicks"]) == 2, page["clicks"]
for c in page["clicks"]:
    assert c["position"] is not None and abs(c["position"] - c["start"]) < 0.3, c
print("page:", json.dumps(page["clicks"]))
# At 1280 px every strip lies inside its cell, and nothing is wider than the window.
layout = page["layout"]
assert layout["pageWidth"] <= layout["windowWidth"], layout
for s in layout["strips"]:
    assert s["cellLeft"] <= s["left"] + 0.5 and s["right"] <= s["cellRight"] + 0.5, s
    assert abs(s["height"] - s["image"]) < 1 and s["height"] >= 30, s
PY
grep -q '&lt;img src=x&gt;赵强' "$WORK/report/index.html" || fail "the name with markup is not shown as text"
grep -qF "$OER_WEBDAV_PASSWORD" "$WORK/roster.txt" "$WORK/report/index.html" "$WORK/report/marks.csv" &&
    fail "the password reached the report"
echo "1 passed, 0 failed"
