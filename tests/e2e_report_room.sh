#!/usr/bin/env bash
# The examiner's report of a real exam room: four stations record a
# one-minute exam each at the same time with the real program (each under
# an Xvfb of its own, tests/fixtures/report-exam.sh): one whole, one with
# its source muted for 8 s, one whose sound server is killed for a few
# seconds (a gap), one killed outright mid-way and completed by the next
# start (interrupted); a fifth candidate on the roster never comes. The
# programs deliver to a private Apache WebDAV server, the roster builds the
# report from the server, and Debian's chromium, headless, reads the page:
# rows and statuses, each marked span near the place in time where the test
# made it, every player loads, a click on a span moves its player there.
# OER_REPORT_SHOT=FILE keeps the page's screenshot.
source "$OER_SOURCE_DIR/tests/fixtures/e2e-lib.sh"
source "$OER_SOURCE_DIR/tests/fixtures/e2e-delivery.sh"
ROSTER="${OER_ROSTER:?}"
command -v chromium >/dev/null || { echo "FAIL: chromium is not installed (scripts/install-deps)"; exit 1; }

webdav_start
exam() { # kind number name station
    "$E2E_SOURCE/tests/fixtures/xvfb-run-free" bash "$E2E_SOURCE/tests/fixtures/report-exam.sh" \
        "$E2E_PROGRAM" "$E2E_WORK/$2.result" "$@" >"$E2E_WORK/$2.log" 2>&1
}
started="$(now)"
pids=()
exam full 1001 王芳 station-01 & pids+=($!)
exam mute 1002 李明 station-02 & pids+=($!)
exam gap 1003 张伟 station-03 & pids+=($!)
exam kill 1004 赵强 station-04 & pids+=($!)
failed=""
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed="$failed $((1001 + i))"
done
for n in 1001 1002 1003 1004; do
    echo "--- $n:"; sed 's/^/  /' "$E2E_WORK/$n.log"
done
[ -z "$failed" ] || fail "the exams of$failed did not run through"
echo "exams recorded and delivered in $(awk -v a="$started" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }') s"
muted="$(. "$E2E_WORK/1002.result"; echo "$muted")"
lost="$(. "$E2E_WORK/1003.result"; echo "$lost")"
killed="$(. "$E2E_WORK/1004.result"; echo "$killed")"

printf 'machine 127.0.0.1 login %s password %s\n' "$OER_WEBDAV_USER" "$OER_WEBDAV_PASSWORD" >"$E2E_WORK/netrc"
chmod 600 "$E2E_WORK/netrc"
printf '考号,姓名\n1001,王芳\n1002,李明\n1003,张伟\n1004,赵强\n1005,刘洋\n' >"$E2E_WORK/roster.csv"
status=0
"$ROSTER" "$E2E_WORK/roster.csv" "$OER_WEBDAV_URL" --netrc "$E2E_WORK/netrc" --html "$E2E_WORK/report" \
    >"$E2E_WORK/roster.txt" || status=$?
cat "$E2E_WORK/roster.txt"
[ "$status" = 1 ] || fail "the roster exits with $status"
[ -f "$E2E_WORK/report/index.html" ] || fail "no report"

timeout 300 python3 "$E2E_SOURCE/tests/fixtures/report-browser.py" "$E2E_WORK/report/index.html" \
    "$E2E_WORK/report.png" >"$E2E_WORK/page.json" || fail "the browser did not read the page"
if [ -n "${OER_REPORT_SHOT:-}" ]; then cp "$E2E_WORK/report.png" "$OER_REPORT_SHOT"; fi
python3 - "$E2E_WORK/page.json" "$muted" "$lost" "$killed" "$started" "$(now)" <<'PY' || fail "the page is not what the report should show"
import datetime, json, re, sys
page = json.load(open(sys.argv[1]))
muted, lost, killed, started, ended = map(float, sys.argv[2:7])
rows = {r["number"]: r for r in page["rows"]}
expect = {"1001": "verified", "1002": "no-signal", "1003": "gaps", "1004": "short", "1005": "missing"}
assert [r["number"] for r in page["rows"]] == list(expect), [r["number"] for r in page["rows"]]
for number, status in expect.items():
    assert rows[number]["status"] == status, (number, rows[number]["status"])
assert rows["1005"]["recordings"] == []
recording = lambda n: rows[n]["recordings"][0]
assert any("没有正常结束" in p for p in recording("1004")["problems"]), recording("1004")
assert all(recording(n)["problems"] == [] for n in ("1001", "1002", "1003")), rows
marks = lambda n, kind: [s["start"] for m in recording(n)["marks"] for s in m["shades"] if s["kind"] == kind]
print("marks:", {n: recording(n)["marks"] for n in ("1001", "1002", "1003", "1004")})
assert recording("1001")["marks"] == [], recording("1001")
# The program notices silence from its own sound, which reaches it a
# little late on a loaded machine; the finder reads the file itself.
near = lambda found, at: len(found) == 1 and at - 1.0 <= found[0] <= at + 1.5
assert near(marks("1002", "nosignal"), muted), (marks("1002", "nosignal"), muted)
assert near(marks("1002", "silence"), muted), (marks("1002", "silence"), muted)
assert near(marks("1003", "gap"), lost), (marks("1003", "gap"), lost)
# What one outage leaves (the muted source's no-signal span and silence; the
# gap and whatever else marks the restart) is one button at its place.
for n, at, kinds in (("1002", muted, {"nosignal", "silence"}), ("1003", lost, {"gap"})):
    there = [m for m in recording(n)["marks"] if at - 1.0 <= m["start"] <= at + 1.5]
    assert len(there) == 1 and kinds <= set(there[0]["kinds"]), (n, recording(n)["marks"])
    assert min(s["start"] for s in there[0]["shades"]) == there[0]["start"], there
# The killed one: at most the sound the kill took from memory, a gap at the
# file's end (which lies within a batch of six seconds before the kill).
tail = marks("1004", "gap")
assert len(tail) <= 1 and all(killed - 8 <= t <= killed for t in tail), recording("1004")
assert not marks("1004", "nosignal"), recording("1004")
audio = page["audio"]
assert len(audio) == 4 and all(a["error"] == 0 and a["ready"] >= 1 and a["duration"] > 3 for a in audio), audio
assert len(page["clicks"]) == 2 + len(tail), page["clicks"]
for c in page["clicks"]:
    assert c["position"] is not None and abs(c["position"] - c["start"]) < 0.3, c
print("clicks:", json.dumps(page["clicks"]))
# The detail line: the SHA-256 and when the server got the recording.
for n in ("1001", "1002", "1003", "1004"):
    detail = recording(n)["detail"]
    found = re.search(r"SHA-256 [0-9a-f]{64} · 送达 (\S+) · ", detail)
    assert found, detail
    arrived = datetime.datetime.fromisoformat(found.group(1)).timestamp()
    assert started <= arrived + 1 <= ended + 1, (detail, started, ended)
# At 1280 px every strip lies inside its cell, and nothing is wider than the window.
layout = page["layout"]
assert layout["pageWidth"] <= layout["windowWidth"], layout
for s in layout["strips"]:
    assert s["cellLeft"] <= s["left"] + 0.5 and s["right"] <= s["cellRight"] + 0.5, s
    assert abs(s["height"] - s["image"]) < 1 and s["height"] >= 30, s
PY
grep -qF "$OER_WEBDAV_PASSWORD" "$E2E_WORK/roster.txt" "$E2E_WORK/report/index.html" "$E2E_WORK/report/marks.csv" &&
    fail "the password reached the report"
echo "1 passed, 0 failed"
