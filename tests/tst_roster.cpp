// The examiner's roster over a collection laid out as stations deliver it
// (<day>/<station>/<recording> and its manifest): one verdict per candidate,
// recordings of nobody on the list, the CSV as spreadsheets write it, and the
// command's output and exit status against a real WebDAV server.

#include "delivery/DeliveryTarget.h"
#include "fixtures/Collection.h"
#include "tools/roster/Roster.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Lays one recording (and, unless told otherwise, its manifest) into the
// collection folder; returns its path.
QString lay(const QString &root, const QString &station, const QString &number, const QString &name,
            double recorded, const QJsonObject &extra = {}, bool withManifest = true)
{
    // The date folder and the 261213 that opens the file name are the same for each recording
    // laid, so the recordings of one collection differ only by station, number and name. A second
    // call with all three the same would write over the first.
    const QString folder = QDir(root).filePath(QStringLiteral("2026-12-13/") + station);
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath(QStringLiteral("261213093005_%1_%2.Mp3").arg(number, name));
    writeBytes(path, 40000, quint32(qHash(path)));
    // The 60 is the length the verdicts hold recorded against: 58.0 is 2.0 s short and still
    // verified, 57.9 is 2.1 s short and judged short, 61.0 is long enough. extra carries further
    // manifest entries, such as gaps or noSignal.
    if (withManifest)
        writeManifest(path, completeManifest(path, number, name, recorded, 60, extra));
    return path;
}

// Builds the report straight from a local folder, without the command or a server. It returns a
// value, so QVERIFY, which returns nothing on failure, can't be used here; an error goes out as a
// warning and the caller's check on the number of rows is what fails the test. The target is
// tested first because build dereferences it.
Roster::Report judge(const QString &root, const QList<Roster::Candidate> &candidates)
{
    QString error;
    auto target = Delivery::makeTarget(CollectionTarget{root, {}, {}, {}}, 0, &error);
    Roster::Report report;
    if (!target || !Roster::build(candidates, *target, &report, &error))
        qWarning("roster: %s", qPrintable(error));
    return report;
}

} // namespace

// Qt Test runs the private slots as tests; a slot ending in _data fills the table for the slot of
// the same name, which then runs once per row.
class TestRoster : public QObject
{
    Q_OBJECT

private slots:
    // status is the verdict on the one candidate, complete the report's allComplete. The two are
    // separate: a no-signal span is named in the status yet still counts as complete, while gaps
    // do not.
    void judgesEachCandidate_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("complete");
        QTest::newRow("verified") << "verified" << "verified" << true;
        QTest::newRow("nothing arrived") << "none" << "missing" << false;
        QTest::newRow("manifest without its recording") << "manifest-only" << "missing" << false;
        QTest::newRow("short by more than 2 s") << "short" << "short" << false;
        QTest::newRow("short by 2 s at most") << "nearly" << "verified" << true;
        QTest::newRow("checksum mismatch") << "mismatch" << "mismatch" << false;
        QTest::newRow("gaps") << "gaps" << "gaps" << false;
        QTest::newRow("no-signal span") << "silent" << "no-signal" << true;
        QTest::newRow("recording without manifest") << "no-manifest" << "no-manifest" << false;
        QTest::newRow("a retake: the good one counts") << "retake" << "verified" << true;
    }
    void judgesEachCandidate()
    {
        QFETCH(QString, layout);
        QFETCH(QString, status);
        QFETCH(bool, complete);
        QTemporaryDir root;
        const QString n = QStringLiteral("1001"), name = QStringLiteral("王芳");
        // The retake uses this branch and the one for short: a good recording at s1 and one of
        // 57.9 s at s2, both under the same number. The short one must not pull the verdict down.
        if (layout == QLatin1String("verified") || layout == QLatin1String("retake"))
            lay(root.path(), "s1", n, name, 61.0);
        // lay returns the recording's path, so removing that file leaves its manifest alone in the
        // folder.
        if (layout == QLatin1String("manifest-only"))
            QVERIFY(QFile::remove(lay(root.path(), "s1", n, name, 61.0)));
        if (layout == QLatin1String("short") || layout == QLatin1String("retake"))
            lay(root.path(), "s2", n, name, 57.9);
        if (layout == QLatin1String("nearly"))
            lay(root.path(), "s1", n, name, 58.0);
        // The manifest is already written when one byte is overwritten at offset 1000. The file
        // keeps its 40000 bytes, so its size gives nothing away. f closes at the end of this
        // block, which puts the byte on disk before judge reads it.
        if (layout == QLatin1String("mismatch")) {
            const QString path = lay(root.path(), "s1", n, name, 61.0);
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            f.seek(1000);
            f.write("x");
        }
        // The length is 61.0 s here and in the no-signal case, so neither verdict can come from a
        // short recording.
        if (layout == QLatin1String("gaps"))
            lay(root.path(), "s1", n, name, 61.0,
                {{"gaps", QJsonArray{QJsonObject{{"start", 12.0}, {"length", 1.5}, {"cause", "缓冲区不足"}}}}});
        if (layout == QLatin1String("silent"))
            lay(root.path(), "s1", n, name, 61.0, {{"noSignal", QJsonArray{QJsonObject{{"start", 30.0}, {"length", 20.0}}}}});
        if (layout == QLatin1String("no-manifest"))
            lay(root.path(), "s1", n, name, 61.0, {}, false);

        const Roster::Report report = judge(root.path(), {{n, name}, });
        QCOMPARE(report.rows.size(), 1);
        QCOMPARE(report.rows[0].status, status);
        QCOMPARE(report.allComplete, complete);
        // Each layout uses the candidate's own number, so nothing may be listed apart, not even a
        // recording without its manifest.
        QVERIFY(report.extra.isEmpty());
    }

    // Recordings of numbers not on the list are listed apart; temporary
    // files of a delivery in progress are nobody's recording.
    void recordingsOfNobody()
    {
        QTemporaryDir root;
        lay(root.path(), "s1", "1001", "a", 61.0);
        lay(root.path(), "s1", "2002", "b", 61.0);
        // The name holds a number that is not on the list, so if this file were taken for a
        // recording, extra would have two entries instead of one.
        writeBytes(QDir(root.path()).filePath("2026-12-13/s1/.261213093005_3003_c.Mp3.part"), 100, 1);
        const Roster::Report report = judge(root.path(), {{"1001", "a"}, {"4004", "d"}});
        QCOMPARE(report.rows.size(), 2);
        // Rows come in the order of the candidates given, which lets the checks go by index.
        QCOMPARE(report.rows[0].status, QStringLiteral("verified"));
        QCOMPARE(report.rows[1].status, QStringLiteral("missing"));
        QCOMPARE(report.extra.size(), 1);
        QCOMPARE(report.extra[0].examNumber, QStringLiteral("2002"));
        QVERIFY(!report.allComplete);
    }

    void readsTheCsv_data()
    {
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QStringList>("numbers");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("header, commas") << QByteArray("考号,姓名\n1001,王芳\n1002,李明\n") << QStringList{"1001", "1002"}
                                        << QStringList{"王芳", "李明"};
        // The literal is split after the BOM because a hex escape takes in every hex digit that
        // follows: unsplit, \xBF would swallow the 1001.
        QTest::newRow("no header, CRLF, BOM, blank line")
            << QByteArray("\xEF\xBB\xBF" "1001,王芳\r\n\r\n1002,李明\r\n") << QStringList{"1001", "1002"}
            << QStringList{"王芳", "李明"};
        // Inside quotes the comma is text and a doubled quote stands for one, so the field reads
        // Smith, "Jo".
        QTest::newRow("quotes with commas and quotes inside")
            << QByteArray("number,name\n\"1001\",\"Smith, \"\"Jo\"\"\"\n") << QStringList{"1001"}
            << QStringList{"Smith, \"Jo\""};
        QTest::newRow("semicolons") << QByteArray("1001;王芳\n1002;李明") << QStringList{"1001", "1002"}
                                    << QStringList{"王芳", "李明"};
        QTest::newRow("tabs, blanks around") << QByteArray(" 1001 \t 王芳 \n") << QStringList{"1001"}
                                             << QStringList{"王芳"};
        // Not every Qt build can encode GB18030; without it the row is left out rather than
        // failed. parseCandidates is told no encoding, so it has to work from the bytes.
        QStringEncoder gb("GB18030");
        if (gb.isValid())
            QTest::newRow("GB18030 as Excel saves it")
                << QByteArray(gb(QStringLiteral("考号,姓名\n1001,王芳\n"))) << QStringList{"1001"} << QStringList{"王芳"};
    }
    void readsTheCsv()
    {
        QFETCH(QByteArray, csv);
        QFETCH(QStringList, numbers);
        QFETCH(QStringList, names);
        QList<Roster::Candidate> candidates;
        QString error;
        QVERIFY2(Roster::parseCandidates(csv, &candidates, &error), qPrintable(error));
        QStringList gotNumbers, gotNames;
        for (const auto &c : candidates) {
            gotNumbers << c.examNumber;
            gotNames << c.name;
        }
        QCOMPARE(gotNumbers, numbers);
        QCOMPARE(gotNames, names);
    }

    // The command over WebDAV: exit status 0 only when every candidate has a
    // verified complete recording; --json carries each verdict.
    void commandOverWebDav()
    {
        const QString program = QDir(qEnvironmentVariable("OER_BINARY_DIR")).filePath("oral-exam-roster");
        if (!QFileInfo(program).isExecutable())
            QFAIL("oral-exam-roster is not built (OER_BINARY_DIR)");
        WebDavServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        // The station name has a blank and Chinese characters, so its path has to survive the
        // encoding in a URL.
        lay(server.root, "考场 1", "1001", "王芳", 61.0);
        lay(server.root, "s2", "1002", "李明", 30.0);
        lay(server.root, "s2", "9999", "x", 61.0);
        QTemporaryDir work;
        const QString netrc = work.filePath("netrc");
        QFile n(netrc);
        QVERIFY(n.open(QIODevice::WriteOnly));
        // The permissions are narrowed before the password is written, so it is at no time in a
        // file with wider ones.
        QVERIFY(n.setPermissions(QFile::ReadOwner | QFile::WriteOwner)); // a netrc others may read is refused
        n.write(QStringLiteral("machine 127.0.0.1 login %1 password %2\n").arg(server.user, server.password).toUtf8());
        n.close();
        // Writes the CSV afresh, runs the command to its end and returns its exit status.
        // WriteOnly truncates, so the shorter second list keeps no lines of the first. out
        // receives standard output followed by standard error.
        auto roster = [&](const QByteArray &csv, QByteArray *out) {
            QFile f(work.filePath("roster.csv"));
            f.open(QIODevice::WriteOnly);
            f.write(csv);
            f.close();
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // Both XDG variables point to the work folder, so settings of the account or the
            // machine that runs the test stay out of the result.
            env.insert("XDG_CONFIG_HOME", work.path());
            env.insert("XDG_CONFIG_DIRS", work.path());
            p.setProcessEnvironment(env);
            p.start(program, {work.filePath("roster.csv"), server.url, "--json", "--netrc", netrc});
            p.waitForFinished(60000);
            *out = p.readAllStandardOutput() + p.readAllStandardError();
            return p.exitCode();
        };
        QByteArray out;
        // 1002 has 30 s of 60 and 1003 has nothing, so the status is 1 although 1001 is verified.
        QCOMPARE(roster("1001,王芳\n1002,李明\n1003,赵强\n", &out), 1);
        const QJsonObject o = QJsonDocument::fromJson(out).object();
        // Anything printed besides the JSON would make the parse fail and o empty; the raw output
        // is then the failure message.
        QVERIFY2(!o.isEmpty(), out.constData());
        const QJsonArray rows = o["candidates"].toArray();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0].toObject()["status"].toString(), QStringLiteral("verified"));
        QCOMPARE(rows[1].toObject()["status"].toString(), QStringLiteral("short"));
        QCOMPARE(rows[2].toObject()["status"].toString(), QStringLiteral("missing"));
        QCOMPARE(o["notOnRoster"].toArray().size(), 1);
        QCOMPARE(o["notOnRoster"].toArray()[0].toObject()["examNumber"].toString(), QStringLiteral("9999"));
        // out holds both streams of the first run, so the password may appear neither in the
        // report nor in a message.
        QVERIFY(!out.contains(server.password.toUtf8()));

        // 1002 and 9999 are now recordings of nobody on the list, and the status is still 0: only
        // the listed candidates decide it.
        QCOMPARE(roster("1001,王芳\n", &out), 0);
    }
};

// Supplies main with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_GUILESS_MAIN(TestRoster)
#include "tst_roster.moc"
