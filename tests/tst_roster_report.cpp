// The examiner's report: the silence finder against made recordings (real
// speech from espeak-ng, silences of known place put in with sox, encoded by
// the real LAME), and the page and marks sheet against hostile input.

#include "delivery/DeliveryTarget.h"
#include "fixtures/Collection.h"
#include "fixtures/RosterFixtures.h"
#include "tools/roster/HtmlReport.h"
#include "tools/roster/ReportPage.h"
#include "tools/roster/Roster.h"
#include "tools/roster/Sound.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
#include <algorithm>
#include <ctime>

namespace {

bool run(const QString &program, const QStringList &args, QByteArray *out = nullptr)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), p.readAllStandardError().constData());
        return false;
    }
    if (out)
        *out = p.readAllStandardOutput();
    return true;
}

double duration(const QString &wav)
{
    QByteArray out;
    return run("soxi", {"-D", wav}, &out) ? out.trimmed().toDouble() : -1;
}

// Speech without silence at either end, so its length is where it ends.
QString speech(const QString &dir, int n)
{
    static const char *texts[] = {"Good morning, my name is Anna and I live in a small town near the river.",
                                  "Last summer we travelled by train to the mountains and climbed every day.",
                                  "I think schools should teach more music, because it helps us to listen."};
    const QString raw = QDir(dir).filePath(QStringLiteral("raw%1.wav").arg(n));
    const QString clip = QDir(dir).filePath(QStringLiteral("speech%1.wav").arg(n));
    if (!QFile::exists(clip) && (!run("espeak-ng", {"-w", raw, texts[n % 3]}) ||
                                 !run("sox", {raw, "-r", "16000", clip, "silence", "1", "0.02", "-45d", "reverse",
                                              "silence", "1", "0.02", "-45d", "reverse"})))
        return {};
    return clip;
}

QString files(const QString &root)
{
    QStringList all;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        all.append(QDir(root).relativeFilePath(it.next()));
    all.sort();
    return all.join(' ');
}

// The roster with its report, as the command makes them.
bool writeReport(const QList<Roster::Candidate> &roster, DeliveryTarget &target, const QString &dir,
                 const QString &label, Roster::Report *report, QString *error)
{
    Roster::HtmlReport html(dir, label, 2);
    return html.open(error) && Roster::build(roster, target, report, error, {}, &html) && html.finish(*report, error);
}

} // namespace

class TestRosterReport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        for (const char *tool : {"espeak-ng", "sox", "soxi", "lame"})
            if (QStandardPaths::findExecutable(tool).isEmpty())
                QFAIL(qPrintable(QStringLiteral("%1 is not installed (scripts/install-deps)").arg(tool)));
        // The stations' zone, whatever the machine's.
        qputenv("TZ", "Asia/Shanghai");
        tzset();
    }

    void findsSilences_data()
    {
        // "s<n>": a speech clip; a number: that many seconds of silence.
        QTest::addColumn<QStringList>("layout");
        QTest::addColumn<int>("found"); // how many silences of 3 s or more
        QTest::newRow("speech only") << QStringList{"s0", "s1", "s2"} << 0;
        QTest::newRow("one long silence") << QStringList{"s0", "8", "s1"} << 1;
        QTest::newRow("just over 3 s") << QStringList{"s0", "3.3", "s1"} << 1;
        QTest::newRow("just under 3 s") << QStringList{"s0", "2.6", "s1"} << 0;
        QTest::newRow("at the very start and end") << QStringList{"4", "s0", "s1", "3.5"} << 2;
        QTest::newRow("two, with a short pause between") << QStringList{"s2", "3.6", "s0", "1.5", "s1", "5", "s2"} << 2;
    }
    void findsSilences()
    {
        QFETCH(QStringList, layout);
        QFETCH(int, found);
        static QTemporaryDir clips; // the speech is made once for every row
        QTemporaryDir dir;
        QStringList parts;
        QList<Roster::Span> expected;
        double at = 0;
        for (const QString &p : layout) {
            if (p.startsWith('s')) {
                const QString clip = speech(clips.path(), p.mid(1).toInt());
                QVERIFY(!clip.isEmpty());
                parts << clip;
                at += duration(clip);
            } else {
                const QString quiet = dir.filePath(QStringLiteral("q%1.wav").arg(parts.size()));
                QVERIFY(run("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", quiet, "trim", "0", p}));
                parts << quiet;
                if (p.toDouble() >= 3.0)
                    expected.append({at, p.toDouble(), {}});
                at += duration(quiet);
            }
        }
        QCOMPARE(expected.size(), found);
        const QString wav = dir.filePath("exam.wav"), mp3 = dir.filePath("exam.mp3");
        QVERIFY(run("sox", parts + QStringList{wav}));
        QVERIFY(run("lame", {"--quiet", "-b", "64", wav, mp3}));

        const Roster::SoundProfile p = Roster::profileMp3(mp3);
        QVERIFY2(p.decoded, qPrintable(p.error));
        QVERIFY(qAbs(p.seconds - at) < 0.1);
        QString got;
        for (const Roster::Span &s : p.silences)
            got += QStringLiteral("[%1 +%2] ").arg(s.start).arg(s.length);
        QVERIFY2(p.silences.size() == expected.size(), qPrintable(got));
        for (qsizetype i = 0; i < expected.size(); ++i) {
            const Roster::Span &e = expected[i], &s = p.silences[i];
            QVERIFY2(qAbs(s.start - e.start) <= 0.25, qPrintable(got));
            QVERIFY2(qAbs((s.start + s.length) - (e.start + e.length)) <= 0.25, qPrintable(got));
        }
    }

    // The report hands recordings to the decoders while it fetches the next;
    // each profile comes back in the place it was handed in, however the
    // decoders finish, and one that fails keeps its place.
    void decodesInTheOrderHandedIn()
    {
        QTemporaryDir work;
        QStringList paths;
        QList<double> lengths{12, 0, 1, 4, -1, 2};
        for (qsizetype i = 0; i < lengths.size(); ++i) {
            const QString mp3 = work.filePath(QStringLiteral("r%1.mp3").arg(i));
            if (lengths[i] > 0) {
                const QString wav = work.filePath(QStringLiteral("r%1.wav").arg(i));
                QVERIFY(run(
                    "sox", {"-n", "-r", "16000", "-c", "1", wav, "synth", QString::number(lengths[i]), "sine", "440"}));
                QVERIFY(run("lame", {"--quiet", wav, mp3}));
            } else if (lengths[i] == 0) {
                QFile f(mp3); // not MP3
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write(QByteArray(4096, 'x'));
            } // -1: not there at all
            paths << mp3;
        }
        // The encoder pads each end a little: the lengths are far apart.
        Roster::DecodePool pool(2);
        for (const QString &p : paths)
            pool.add(p);
        const QList<Roster::SoundProfile> got = pool.finish();
        QCOMPARE(got.size(), lengths.size());
        for (qsizetype i = 0; i < lengths.size(); ++i) {
            QCOMPARE(got[i].decoded, lengths[i] > 0);
            if (lengths[i] > 0)
                QVERIFY2(qAbs(got[i].seconds - lengths[i]) < 0.25, qPrintable(QString::number(got[i].seconds)));
            else
                QVERIFY(!got[i].error.isEmpty());
        }
    }

    // Names with markup, a manifest that points outside the collection, a
    // recording that is not MP3: the page shows each as text, writes only
    // into its folder, and every other row is whole.
    void hostileInput()
    {
        QTemporaryDir work;
        const QString root = work.filePath("collection");
        const QString dir = work.filePath("report");
        // A real recording: two seconds of tone.
        const QString wav = work.filePath("tone.wav");
        QVERIFY(run("sox", {"-n", "-r", "16000", "-c", "1", wav, "synth", "2", "sine", "440"}));
        const QString good = layRecording(root, "s1", "1001", "a", 2.0, {}, false);
        QVERIFY(run("lame", {"--quiet", wav, good}));
        // When it reached the collection, as the folder tells it.
        QFile delivered(good);
        QVERIFY(delivered.open(QIODevice::ReadWrite));
        QVERIFY(delivered.setFileTime(QDateTime(QDate(2026, 12, 13), QTime(1, 31, 7), QTimeZone::utc()),
                                      QFileDevice::FileModificationTime));
        delivered.close();
        writeManifest(good, completeManifest(good, "1001", "<script>alert('x')</script>", 2.0, 2,
                                             {{"station", "<img src=x onerror=alert(1)>"}}));
        // Not MP3 at all, with a manifest that vouches for it.
        layRecording(root, "s1", "1002", "b", 2.0);
        // A manifest whose file leaves the collection.
        const QString outside = layRecording(root, "s1", "1003", "c", 2.0);
        QJsonObject m = completeManifest(outside, "1003", "c", 2.0, 2);
        m["file"] = "../../../../outside.Mp3";
        writeManifest(outside, m);
        const QString before = files(work.path());

        QString error;
        auto target = Delivery::makeTarget(CollectionTarget{root, {}, {}, {}}, 0, &error);
        const QList<Roster::Candidate> roster{
            {"1001", "=HYPERLINK(\"http://x\")"}, {"1002", "b"}, {"1003", "c"}, {"1004", "d"}};
        Roster::Report report;
        QVERIFY2(writeReport(roster, *target, dir, root, &report, &error), qPrintable(error));

        // Nothing but the report's own files was added, all inside its folder.
        QString after = files(work.path());
        for (const QString &f : QStringList{
                 "report", "report/.oral-exam-report", "report/audio", "report/audio/r001.mp3", "report/index.html",
                 "report/marks.csv", "report/report.css", "report/report.js", "report/wave", "report/wave/r001.svg"})
            after.replace(QRegularExpression("(^| )" + QRegularExpression::escape(f) + "( |$)"), " ");
        QCOMPARE(after.simplified(), before.simplified());

        QFile index(QDir(dir).filePath("index.html"));
        QVERIFY(index.open(QIODevice::ReadOnly));
        const QString page = QString::fromUtf8(index.readAll());
        QCOMPARE(page.count("<script"), 1); // ours, from a file
        QVERIFY(!page.contains("<img src=x"));
        QVERIFY(page.contains("&lt;img src=x onerror=alert(1)&gt;"));
        QVERIFY(page.contains(QStringLiteral("不是可解码的 MP3 录音")));
        // Shown in the station's time zone, beside the SHA-256.
        QVERIFY(page.contains(QStringLiteral(" · 送达 2026-12-13T09:31:07+08:00 · ")));
        QCOMPARE(page.count("<audio"), 1);
        QVERIFY(page.contains(QStringLiteral("录音清单名称不符")));
        QVERIFY(page.contains(QStringLiteral("服务器上没有这名考生的录音")));

        QFile marks(QDir(dir).filePath("marks.csv"));
        QVERIFY(marks.open(QIODevice::ReadOnly));
        const QByteArray csv = marks.readAll();
        QVERIFY(csv.startsWith("\xEF\xBB\xBF"));
        const QList<QByteArray> lines = csv.trimmed().split('\n');
        QCOMPARE(lines.size(), 1 + 4);
        QVERIFY2(lines[1].startsWith("1001,\"'=HYPERLINK(\"\"http://x\"\")\""), lines[1].constData());

        // Again into the same folder: an earlier report is replaced.
        QVERIFY2(writeReport(roster, *target, dir, root, &report, &error), qPrintable(error));
    }

    // What one outage leaves (the gap, the no-signal span, the silence)
    // covers one stretch: one button there, not three stacked.
    void mergesMarksAtOnePlace_data()
    {
        // Spans as "<kind> <start>+<length>" (g, n, s); marks as
        // "<start>-<end> <kinds>".
        QTest::addColumn<QStringList>("spans");
        QTest::addColumn<QStringList>("marks");
        QTest::newRow("none") << QStringList{} << QStringList{};
        QTest::newRow("one outage, all three overlapping")
            << QStringList{"g 19.6+2", "n 20+6", "s 19.5+8"} << QStringList{"19.5-27.5 gap nosignal silence"};
        QTest::newRow("one ends where the next begins")
            << QStringList{"g 5+2", "n 7+4"} << QStringList{"5-11 gap nosignal"};
        QTest::newRow("apart by less than the touch")
            << QStringList{"n 5+4", "s 9.4+3"} << QStringList{"5-12.4 nosignal silence"};
        QTest::newRow("apart by more") << QStringList{"n 5+4", "s 9.6+3"}
                                       << QStringList{"5-9 nosignal", "9.6-12.6 silence"};
        QTest::newRow("a chain, each touching the next")
            << QStringList{"s 0+3", "g 2.5+1", "n 3.4+1"} << QStringList{"0-4.4 gap nosignal silence"};
        QTest::newRow("one inside another") << QStringList{"s 10+20", "g 15+1"} << QStringList{"10-30 gap silence"};
        QTest::newRow("the same kind twice, apart")
            << QStringList{"s 0+3", "s 10+4"} << QStringList{"0-3 silence", "10-14 silence"};
        QTest::newRow("disjoint kinds, the later one listed first")
            << QStringList{"g 40+1", "s 2+3"} << QStringList{"2-5 silence", "40-41 gap"};
    }
    void mergesMarksAtOnePlace()
    {
        QFETCH(QStringList, spans);
        QFETCH(QStringList, marks);
        QList<Roster::Span> byKind[3];
        for (const QString &s : spans) {
            const QStringList p = s.split(QRegularExpression("[ +]"));
            byKind[QStringLiteral("gns").indexOf(p[0])].append({p[1].toDouble(), p[2].toDouble(), {}});
        }
        const QList<Roster::Mark> got = Roster::mergeMarks(byKind[0], byKind[1], byKind[2]);
        QStringList shown;
        for (const Roster::Mark &m : got)
            shown << QStringLiteral("%1-%2 %3").arg(m.start).arg(m.end).arg(m.kinds.join(' '));
        QCOMPARE(shown, marks);
        // Every span is in exactly one mark, keeping its own start; a mark
        // plays from the first of them.
        qsizetype parts = 0;
        for (const Roster::Mark &m : got) {
            parts += m.parts.size();
            double first = m.parts[0].span.start;
            for (const Roster::Mark::Part &p : m.parts) {
                first = std::min(first, p.span.start);
                QVERIFY(m.kinds.contains(p.kind));
                QVERIFY(p.span.start >= m.start && p.span.start + p.span.length <= m.end);
            }
            QCOMPARE(m.start, first);
        }
        QCOMPARE(parts, spans.size());
    }

    // The report keeps the bytes the roster hashed for its check, and only
    // when the check passed: never a recording the manifest does not vouch
    // for, never a leftover of one it threw away.
    void keepsOnlyTheBytesChecked()
    {
        QTemporaryDir work;
        const QString root = work.filePath("collection");
        const QString wav = work.filePath("tone.wav");
        QVERIFY(run("sox", {"-n", "-r", "16000", "-c", "1", wav, "synth", "4", "sine", "440"}));
        QHash<QString, QByteArray> bytes;
        auto lay = [&](const QString &number) {
            const QString path = layRecording(root, "s1", number, "n" + number, 4.0, {}, false);
            if (!run("lame", {"--quiet", wav, path}))
                return QString();
            writeManifest(path, completeManifest(path, number, "n" + number, 4.0, 4));
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            bytes[number] = f.readAll();
            return path;
        };
        auto rewrite = [](const QString &path, const QByteArray &data) {
            QFile f(path);
            return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
        };
        QStringList paths;
        for (const char *number : {"1001", "1002", "1003", "1004", "1005"}) {
            paths << lay(number);
            QVERIFY(!paths.last().isEmpty());
        }
        // 1001 as delivered; 1002 one byte changed; 1003 longer than its
        // manifest says, 1004 shorter; 1005 its manifest only.
        QByteArray changed = bytes["1002"];
        changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 1);
        QVERIFY(rewrite(paths[1], changed));
        QVERIFY(rewrite(paths[2], bytes["1003"] + QByteArray(417, 0)));
        QVERIFY(rewrite(paths[3], bytes["1004"].left(bytes["1004"].size() - 417)));
        QVERIFY(QFile::remove(paths[4]));

        QString error;
        auto target = Delivery::makeTarget(CollectionTarget{root, {}, {}, {}}, 0, &error);
        Roster::Report report;
        const QString dir = work.filePath("report");
        QVERIFY2(writeReport({{"1001", "a"}, {"1002", "b"}, {"1003", "c"}, {"1004", "d"}, {"1005", "e"}}, *target, dir,
                             root, &report, &error),
                 qPrintable(error));
        QStringList statuses;
        for (const Roster::Row &row : report.rows)
            statuses << row.status;
        QCOMPARE(statuses, (QStringList{"verified", "mismatch", "mismatch", "mismatch", "missing"}));

        QCOMPARE(QDir(dir + "/audio").entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"r001.mp3"});
        QFile kept(dir + "/audio/r001.mp3");
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QVERIFY(kept.readAll() == bytes["1001"]);
        QFile index(dir + "/index.html");
        QVERIFY(index.open(QIODevice::ReadOnly));
        const QString page = QString::fromUtf8(index.readAll());
        QCOMPARE(page.count("<audio"), 1);
        QCOMPARE(page.count(QStringLiteral("录音未通过校验，不放入报告")), 4);
    }

    // From a WebDAV server the command reads each recording once, for its
    // check and its copy together; a recording that never ends is cut at its
    // manifest's size and kept nowhere.
    void readsEachRecordingOnce_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("shown"); // what its row says of the copy
        QTest::addColumn<int>("exitStatus");
        // The server's recording is no MP3: it is checked, kept, found
        // undecodable and taken out again.
        QTest::newRow("served as it is") << "plain" << QStringLiteral("不是可解码的 MP3 录音") << 0;
        QTest::newRow("a recording that never ends") << "endless" << QStringLiteral("录音未通过校验，不放入报告") << 1;
    }
    void readsEachRecordingOnce()
    {
        QFETCH(QString, mode);
        QFETCH(QString, shown);
        QFETCH(int, exitStatus);
        HostileDav dav;
        QString error;
        QVERIFY2(dav.start(mode, &error), qPrintable(error));
        QTemporaryDir work;
        QFile csv(work.filePath("roster.csv"));
        QVERIFY(csv.open(QIODevice::WriteOnly));
        csv.write("1001,a\n");
        csv.close();
        QByteArray out;
        const QString dir = work.filePath("report");
        const int status = runRoster({csv.fileName(), dav.url, "--html", dir}, work.path(), &out);
        QVERIFY2(status != -1, "oral-exam-roster is not built (OER_BINARY_DIR)");
        QVERIFY2(status == exitStatus, out.constData());
        int reads = 0;
        for (const QJsonObject &r : dav.requests())
            reads += r["method"].toString() == "GET" && r["path"].toString().endsWith(".Mp3");
        QCOMPARE(reads, 1);
        QVERIFY(QDir(dir + "/audio").isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        QFile index(dir + "/index.html");
        QVERIFY(index.open(QIODevice::ReadOnly));
        QVERIFY(QString::fromUtf8(index.readAll()).contains(shown));
    }

    void refusesAFolderNotItsOwn_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::newRow("someone's files") << "foreign";
        QTest::newRow("a link where its audio folder goes") << "link";
        QTest::newRow("its parent folder missing") << "no-parent";
    }
    void refusesAFolderNotItsOwn()
    {
        QFETCH(QString, layout);
        QTemporaryDir work;
        const QString root = work.filePath("collection");
        layRecording(root, "s1", "1001", "a", 61.0);
        const QString dir = work.filePath(layout == "no-parent" ? "none/report" : "report");
        if (layout != "no-parent")
            QDir().mkpath(dir);
        QDir().mkpath(work.filePath("elsewhere"));
        if (layout == "foreign")
            writeBytes(QDir(dir).filePath("thesis.docx"), 10, 1);
        if (layout == "link") {
            writeBytes(QDir(dir).filePath(".oral-exam-report"), 10, 1);
            QVERIFY(QFile::link(work.filePath("elsewhere"), QDir(dir).filePath("audio")));
        }
        QString error;
        Roster::HtmlReport html(dir, root, 1);
        QVERIFY(!html.open(&error));
        QVERIFY(!error.isEmpty());
        QVERIFY(QDir(work.filePath("elsewhere")).isEmpty());
        QVERIFY(!QFile::exists(QDir(dir).filePath("index.html")));
        QVERIFY(!QFile::exists(work.filePath("none")));
    }
};

QTEST_GUILESS_MAIN(TestRosterReport)
#include "tst_roster_report.moc"
