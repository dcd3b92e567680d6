// The examiner's report: the silence finder against made recordings (real
// speech from espeak-ng, silences of known place put in with sox, encoded by
// the real LAME), and the page and marks sheet against hostile input.

#include "delivery/DeliveryTarget.h"
#include "fixtures/Collection.h"
#include "fixtures/RosterFixtures.h"
#include "tools/roster/HtmlReport.h"
#include "tools/roster/Roster.h"
#include "tools/roster/Sound.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>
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
        Roster::Report report;
        QVERIFY2(Roster::build({{"1001", "=HYPERLINK(\"http://x\")"}, {"1002", "b"}, {"1003", "c"}, {"1004", "d"}},
                               *target, &report, &error),
                 qPrintable(error));
        QVERIFY2(Roster::writeHtml(report, *target, dir, root, &error, 2), qPrintable(error));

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
        QVERIFY2(Roster::writeHtml(report, *target, dir, root, &error, 2), qPrintable(error));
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
        auto target = Delivery::makeTarget(CollectionTarget{root, {}, {}, {}}, 0, &error);
        Roster::Report report;
        QVERIFY(Roster::build({{"1001", "a"}}, *target, &report, &error));
        QVERIFY(!Roster::writeHtml(report, *target, dir, root, &error, 1));
        QVERIFY(!error.isEmpty());
        QVERIFY(QDir(work.filePath("elsewhere")).isEmpty());
        QVERIFY(!QFile::exists(QDir(dir).filePath("index.html")));
        QVERIFY(!QFile::exists(work.filePath("none")));
    }
};

QTEST_GUILESS_MAIN(TestRosterReport)
#include "tst_roster_report.moc"
