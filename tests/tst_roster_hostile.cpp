// The roster against a collection someone tampered with and a server that
// lies: what it prints cannot be forged, one recording cannot count twice,
// a bad manifest is a row, credentials go only to their own server, and
// every read and listing ends within its bound.

#include "delivery/DeliveryTarget.h"
#include "fixtures/Collection.h"
#include "fixtures/RosterFixtures.h"
#include "tools/roster/Roster.h"
#include "tools/roster/RosterTarget.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

namespace {

Roster::Report judge(DeliveryTarget &target, const QList<Roster::Candidate> &candidates, bool *built = nullptr,
                     QString *error = nullptr, const Roster::Bounds &bounds = {})
{
    QString why;
    Roster::Report report;
    const bool ok = Roster::build(candidates, target, &report, &why, bounds);
    if (built)
        *built = ok;
    if (error)
        *error = why;
    return report;
}

std::unique_ptr<DeliveryTarget> targetFor(const QString &where)
{
    QString error;
    return Delivery::makeTarget(CollectionTarget{where, {}, {}, {}}, 0, &error);
}

Roster::Report judge(const QString &root, const QList<Roster::Candidate> &candidates)
{
    return judge(*targetFor(root), candidates);
}

bool unprintable(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Characters outside the format's own line and column breaks.
QString forgedCharacters(const QString &text, bool allowLayout)
{
    QString found;
    for (const char32_t c : text.toUcs4())
        if (unprintable(c) && !(allowLayout && (c == '\n' || c == '\t')))
            found += QStringLiteral("U+%1 ").arg(uint(c), 4, 16, QLatin1Char('0'));
    return found;
}

bool copy(const QString &from, const QString &to)
{
    QDir().mkpath(QFileInfo(to).path());
    return QFile::copy(from, to);
}

QJsonObject readJson(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(f.readAll()).object();
}

// A roster of one candidate who has no recording anywhere.
bool writeOneLineRoster(const QString &path)
{
    QFile csv(path);
    return csv.open(QIODevice::WriteOnly) && csv.write("1001,a\n") == 7;
}

} // namespace

class TestRosterHostile : public QObject
{
    Q_OBJECT

private slots:
    void printedFieldsAreEscaped_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("ESC: erase the line, cursor up")
            << QStringLiteral("\x1b[2K\x1b[1A1002") << QStringLiteral("\\x1B[2K\\x1B[1A1002");
        QTest::newRow("C1 CSI") << QStringLiteral("a\u009b2Kb") << QStringLiteral("a\\x9B2Kb");
        QTest::newRow("DEL") << QStringLiteral("a\u007fb") << QStringLiteral("a\\x7Fb");
        QTest::newRow("a newline forges a verified row")
            << QStringLiteral("王芳\n1002\t李明\t已校验") << QStringLiteral("王芳\\x0A1002\\x09李明\\x09已校验");
        QTest::newRow("right-to-left override") << QStringLiteral("\u202e验校已") << QStringLiteral("\\u202E验校已");
        QTest::newRow("isolates and marks")
            << QStringLiteral("\u2066a\u2069\u200fb\u061c") << QStringLiteral("\\u2066a\\u2069\\u200Fb\\u061C");
    }
    // Names, stations, file names and the roster's own cells come from
    // outside; none of them may reach a terminal raw, in text or JSON.
    void printedFieldsAreEscaped()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        auto render = [](const QString &hostile, QString *asText, QByteArray *asJson) {
            QTemporaryDir root;
            layRecording(root.path(), "s1", "1001", "a", 61.0, {{"name", hostile}, {"station", hostile}});
            // A recording without manifest whose file name carries it.
            writeBytes(QDir(root.path()).filePath("2026-12-13/s1/261213093005_1001_" + hostile + ".Mp3"), 10, 1);
            layRecording(root.path(), "s1", "2002", "b", 61.0, {{"name", hostile}});
            const Roster::Report report = judge(root.path(), {{"1001", hostile}, {"3003", hostile}});
            *asText = Roster::toText(report);
            *asJson = Roster::toJson(report);
        };
        QString text0, hostileText;
        QByteArray json0, hostileJson;
        render(QStringLiteral("x"), &text0, &json0);
        render(text, &hostileText, &hostileJson);

        QCOMPARE(forgedCharacters(hostileText, true), QString());
        // The format's own breaks are all there is: as many as with a plain name.
        QCOMPARE(hostileText.count(QLatin1Char('\n')), text0.count(QLatin1Char('\n')));
        QCOMPARE(hostileText.count(QLatin1Char('\t')), text0.count(QLatin1Char('\t')));
        QVERIFY2(hostileText.contains(shown), qPrintable(hostileText));

        QCOMPARE(forgedCharacters(QString::fromUtf8(hostileJson), true), QString());
        // JSON stays true to the data: a reader gets the very text back.
        const QJsonObject o = QJsonDocument::fromJson(hostileJson).object();
        QVERIFY(!o.isEmpty());
        const QJsonObject row = o["candidates"].toArray()[0].toObject();
        QCOMPARE(row["name"].toString(), text);
        QCOMPARE(row["recordings"].toArray()[0].toObject()["station"].toString(), text);
        QCOMPARE(o["notOnRoster"].toArray()[0].toObject()["name"].toString(), text);
    }

    void oneRecordingCountsOnce_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("complete");
        QTest::newRow("two honest candidates") << "honest"
                                               << "verified"
                                               << "verified" << true;
        QTest::newRow("manifest copied under another name, other number") << "copied-manifest"
                                                                          << "verified"
                                                                          << "misnamed" << false;
        QTest::newRow("recording and manifest copied for another number") << "copied-both"
                                                                          << "duplicate"
                                                                          << "duplicate" << false;
        QTest::newRow("manifest's number is not the file name's") << "renumbered"
                                                                  << "duplicate"
                                                                  << "duplicate" << false;
    }
    void oneRecordingCountsOnce()
    {
        QFETCH(QString, layout);
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(bool, complete);
        QTemporaryDir root;
        const QString a = layRecording(root.path(), "s1", "1001", "王芳", 61.0);
        const QString folder2 = QDir(root.path()).filePath("2026-12-13/s2/");
        const QString b = folder2 + "261213093005_1002_李明.Mp3";
        if (layout == "honest")
            layRecording(root.path(), "s2", "1002", "李明", 61.0);
        if (layout == "copied-manifest") {
            QJsonObject m = readJson(a + ".json");
            m["examNumber"] = "1002";
            m["name"] = "李明";
            QDir().mkpath(folder2);
            QVERIFY(writeManifest(b, m)); // b.json, still naming a's file
        }
        if (layout == "copied-both") {
            QVERIFY(copy(a, b));
            QJsonObject m = readJson(a + ".json");
            m["file"] = QFileInfo(b).fileName();
            m["examNumber"] = "1002";
            m["name"] = "李明";
            QVERIFY(writeManifest(b, m));
        }
        if (layout == "renumbered") {
            QJsonObject m = readJson(a + ".json");
            m["examNumber"] = "1002";
            QVERIFY(writeManifest(a, m));
        }
        const Roster::Report report = judge(root.path(), {{"1001", "王芳"}, {"1002", "李明"}});
        QCOMPARE(report.rows.size(), 2);
        QCOMPARE(report.rows[0].status, first);
        QCOMPARE(report.rows[1].status, second);
        QCOMPARE(report.allComplete, complete);
        if (second == "duplicate")
            QVERIFY(Roster::toText(report).contains(QStringLiteral("同一录音被多人认领（考号 1001、1002）")) ||
                    Roster::toText(report).contains(QStringLiteral("同一录音被多人认领（考号 1002、1001）")));
    }

    void badManifestIsARow_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::newRow("not JSON") << QByteArray("{\"schema\": \"oral-exam-rec");
        QTest::newRow("JSON, not an object") << QByteArray("[1, 2]");
        QTest::newRow("larger than any manifest")
            << (QByteArray("{\"schema\":\"oral-exam-recording\",\"x\":\"") + QByteArray(2 * 1024 * 1024, 'x') + "\"}");
    }
    // The candidates around it are still judged; the exit status fails.
    void badManifestIsARow()
    {
        QFETCH(QByteArray, manifest);
        QTemporaryDir root;
        layRecording(root.path(), "s1", "1001", "a", 61.0);
        const QString bad = layRecording(root.path(), "s1", "1002", "b", 61.0);
        layRecording(root.path(), "s1", "1003", "c", 61.0);
        QFile f(bad + ".json");
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(manifest);
        f.close();
        bool built = false;
        QString error;
        const Roster::Report report =
            judge(*targetFor(root.path()), {{"1001", "a"}, {"1002", "b"}, {"1003", "c"}}, &built, &error);
        QVERIFY2(built, qPrintable(error));
        QCOMPARE(report.rows.size(), 3);
        QCOMPARE(report.rows[0].status, QStringLiteral("verified"));
        QCOMPARE(report.rows[1].status, QStringLiteral("unreadable"));
        QVERIFY(!report.rows[1].recordings[0].detail.isEmpty());
        QCOMPARE(report.rows[2].status, QStringLiteral("verified"));
        QVERIFY(!report.allComplete);
        QVERIFY(Roster::toText(report).contains(QStringLiteral("无法读取")));
    }

    // A candidate with a retake: the clean recording decides and is named
    // first, whichever the target lists first.
    void cleanRecordingFirst_data()
    {
        QTest::addColumn<bool>("noisyListedFirst");
        QTest::newRow("no-signal one listed first") << true;
        QTest::newRow("no-signal one listed last") << false;
    }
    void cleanRecordingFirst()
    {
        QFETCH(bool, noisyListedFirst);
        QTemporaryDir root;
        const QString day = QDir(root.path()).filePath("2026-12-13/");
        layRecording(root.path(), "x", "1001", "a", 61.0);
        layRecording(root.path(), "y", "1001", "a", 61.0,
                     {{"noSignal", QJsonArray{QJsonObject{{"start", 30.0}, {"length", 8.0}}}}});
        auto noisyFirst = [&] {
            QList<QStringList> files;
            QString error;
            targetFor(root.path())->list(&files, &error);
            for (const QStringList &f : files)
                if (f.last().endsWith(".json"))
                    return readJson(QDir(root.path()).filePath(f.join('/')))["noSignal"].toArray().size() > 0;
            return false;
        };
        if (noisyFirst() != noisyListedFirst) {
            // Swap which folder holds which: the names keep their places.
            QVERIFY(QDir().rename(day + "x", day + "t") && QDir().rename(day + "y", day + "x") &&
                    QDir().rename(day + "t", day + "y"));
        }
        QCOMPARE(noisyFirst(), noisyListedFirst);
        const Roster::Report report = judge(root.path(), {{"1001", "a"}});
        QCOMPARE(report.rows[0].status, QStringLiteral("verified"));
        QCOMPARE(report.rows[0].recordings.size(), 2);
        QCOMPARE(report.rows[0].recordings[0].noSignal, 0);
        QCOMPARE(report.rows[0].recordings[1].noSignal, 1);
        QVERIFY(report.allComplete);
        const QString text = Roster::toText(report);
        QVERIFY(text.indexOf(report.rows[0].recordings[0].path) < text.indexOf(report.rows[0].recordings[1].path));
    }

    void credentialsOnlyForTheirServer_data()
    {
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("settingsTarget");
        QTest::addColumn<QString>("netrcOption");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("user");  // the settings' user sent, or empty
        QTest::addColumn<QString>("netrc"); // the netrc file used, or empty
        const QString own = "https://dav.school.example/exam/";
        const QString settingsNetrc = "/etc/oral-exam/netrc";
        QTest::newRow("the settings' own server") << own << own << "" << false << true << "u"
                                                  << "";
        QTest::newRow("own server, other folder")
            << "https://DAV.school.example/other/" << own << "" << false << true << "u"
            << "";
        QTest::newRow("own server, default port written")
            << "https://dav.school.example:443/x/" << own << "" << false << true << "u"
            << "";
        QTest::newRow("another host") << "https://evil.example/exam/" << own << "" << false << true << ""
                                      << "";
        QTest::newRow("another port") << "https://dav.school.example:8443/exam/" << own << "" << false << true << ""
                                      << "";
        QTest::newRow("another scheme") << "http://dav.school.example/exam/" << own << "" << false << true << ""
                                        << "";
        QTest::newRow("another host, the settings' netrc") << "https://evil.example/" << own + "|netrc"
                                                           << "" << false << true << "" << settingsNetrc;
        QTest::newRow("--netrc instead of the settings' password")
            << own << own << "/home/e/netrc" << false << true << ""
            << "/home/e/netrc";
        QTest::newRow("user and password in TARGET")
            << "https://u:pw-in-url@dav.school.example/" << own << "" << false << false << ""
            << "";
        QTest::newRow("malformed TARGET with a password")
            << "https://u:pw-in-url@[dav.school/" << own << "" << false << false << ""
            << "";
        QTest::newRow("settings' password over plain http") << "http://dav.school.example/"
                                                            << "http://dav.school.example/"
                                                            << "" << false << false << ""
                                                            << "";
        QTest::newRow("netrc over plain http")
            << "http://dav.school.example/" << own << "/home/e/netrc" << false << false << ""
            << "";
        QTest::newRow("plain http, the settings trust the network") << "http://dav.school.example/"
                                                                    << "http://dav.school.example/"
                                                                    << "" << true << true << "u"
                                                                    << "";
        QTest::newRow("plain http to this machine") << "http://127.0.0.1:8080/"
                                                    << "http://127.0.0.1:8080/"
                                                    << "" << false << true << "u"
                                                    << "";
        QTest::newRow("plain http, no credentials") << "http://dav.school.example/" << own << "" << false << true << ""
                                                    << "";
    }
    void credentialsOnlyForTheirServer()
    {
        QFETCH(QString, argument);
        QFETCH(QString, settingsTarget);
        QFETCH(QString, netrcOption);
        QFETCH(bool, trusted);
        QFETCH(bool, ok);
        QFETCH(QString, user);
        QFETCH(QString, netrc);
        Roster::TargetChoice choice;
        choice.argument = argument;
        choice.settings.target = settingsTarget.section('|', 0, 0);
        choice.settings.user = "u";
        choice.settings.password = "pw-of-settings";
        if (settingsTarget.endsWith("|netrc"))
            choice.settings.netrcPath = "/etc/oral-exam/netrc";
        choice.netrcOption = netrcOption;
        choice.networkTrusted = trusted;
        CollectionTarget chosen;
        QString notice, error;
        QCOMPARE(Roster::chooseTarget(choice, QDir::tempPath(), &chosen, &notice, &error), ok);
        QVERIFY(!error.contains("pw-") && !error.contains('@'));
        QVERIFY(!notice.contains("pw-"));
        if (!ok) {
            QVERIFY(!error.isEmpty());
            return;
        }
        QCOMPARE(chosen.user, user);
        QCOMPARE(chosen.password, user.isEmpty() ? QString() : QStringLiteral("pw-of-settings"));
        QCOMPARE(chosen.netrcPath, netrc);
        QCOMPARE(notice.isEmpty(), !(trusted && !user.isEmpty()));
    }

    void folderTargetNeverQuotedWithAt()
    {
        Roster::TargetChoice choice;
        choice.argument = "no-such-folder/user:secret@host";
        CollectionTarget chosen;
        QString notice, error;
        QVERIFY(!Roster::chooseTarget(choice, QDir::tempPath(), &chosen, &notice, &error));
        QVERIFY2(!error.contains("secret") && !error.contains('@'), qPrintable(error));
        choice.argument = "no-such-folder";
        QVERIFY(!Roster::chooseTarget(choice, QDir::tempPath(), &chosen, &notice, &error));
        QVERIFY2(error.contains("no-such-folder"), qPrintable(error));
    }

    void passwordNeverSentToAnotherServer_data()
    {
        QTest::addColumn<bool>("settingsNameThisServer");
        QTest::newRow("settings name another port") << false;
        QTest::newRow("settings name this server") << true;
    }
    // The command end to end: the server records what reached it.
    void passwordNeverSentToAnotherServer()
    {
        QFETCH(bool, settingsNameThisServer);
        HostileDav dav;
        QString error;
        QVERIFY2(dav.start("empty", &error), qPrintable(error));
        QTemporaryDir config;
        QDir().mkpath(config.filePath("oral-exam-recorder"));
        QFile ini(config.filePath("oral-exam-recorder/oral-exam-recorder.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        const QString settingsTarget = settingsNameThisServer ? dav.url : QStringLiteral("http://127.0.0.1:9/dav/");
        ini.write(("[collection]\ntarget=" + settingsTarget + "\nuser=examiner\npassword=s3cret-Pw\n").toUtf8());
        ini.close();
        QVERIFY(writeOneLineRoster(config.filePath("roster.csv")));
        QByteArray out;
        const int status = runRoster({config.filePath("roster.csv"), dav.url}, config.path(), &out);
        if (status == -1)
            QFAIL("oral-exam-roster is not built (OER_BINARY_DIR)");
        QCOMPARE(status, 1); // the one candidate is missing
        const QList<QJsonObject> requests = dav.requests();
        QVERIFY(!requests.isEmpty());
        const QString basic = "Basic " + QString::fromLatin1(QByteArray("examiner:s3cret-Pw").toBase64());
        for (const QJsonObject &r : requests)
            QCOMPARE(r["authorization"].toString(), settingsNameThisServer ? basic : QString());
        QVERIFY(!out.contains("s3cret"));
    }

    void targetWithPasswordRefused()
    {
        QTemporaryDir config;
        QVERIFY(writeOneLineRoster(config.filePath("roster.csv")));
        for (const QString target : {"http://u:s3cret@127.0.0.1:9/", "http://u:s3cret@[127.0.0.1/"}) {
            QByteArray out;
            const int status = runRoster({config.filePath("roster.csv"), target}, config.path(), &out);
            if (status == -1)
                QFAIL("oral-exam-roster is not built (OER_BINARY_DIR)");
            QCOMPARE(status, 2);
            QVERIFY2(!out.contains("s3cret") && !out.contains('@') && !out.isEmpty(), out.constData());
        }
    }

    void listingIsBounded_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("maxRequests");
        QTest::addColumn<bool>("built");
        QTest::addColumn<int>("requests");
        QTest::newRow("endless depth: the layout's three levels") << "deep" << 5000 << true << 3;
        QTest::newRow("fan-out within the depth") << "fanout" << 5000 << true << 1 + 10 + 100;
        QTest::newRow("fan-out past the request cap") << "fanout" << 50 << false << 50;
    }
    void listingIsBounded()
    {
        QFETCH(QString, mode);
        QFETCH(int, maxRequests);
        QFETCH(bool, built);
        QFETCH(int, requests);
        HostileDav dav;
        QString error;
        QVERIFY2(dav.start(mode, &error), qPrintable(error));
        Roster::Bounds bounds;
        bounds.maxListRequests = maxRequests;
        bool ok = false;
        judge(*targetFor(dav.url), {{"1001", "a"}}, &ok, &error, bounds);
        QCOMPARE(ok, built);
        if (!built)
            QVERIFY(!error.isEmpty());
        QCOMPARE(dav.requests().size(), requests);
    }

    void readsAreBounded_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("status");
        QTest::newRow("a manifest that trickles") << "trickle"
                                                  << "unreadable";
        QTest::newRow("a recording that never ends") << "endless"
                                                     << "mismatch";
    }
    void readsAreBounded()
    {
        QFETCH(QString, mode);
        QFETCH(QString, status);
        HostileDav dav;
        QString error;
        QVERIFY2(dav.start(mode, &error), qPrintable(error));
        Roster::Bounds bounds;
        bounds.baseTimeoutMs = 3000; // the trickle needs minutes
        bounds.minBytesPerSecond = 1024 * 1024;
        bool ok = false;
        const Roster::Report report = judge(*targetFor(dav.url), {{"1001", "a"}}, &ok, &error, bounds);
        QVERIFY2(ok, qPrintable(error));
        QCOMPARE(report.rows[0].status, status);
        QVERIFY(!report.allComplete);
    }
};

QTEST_GUILESS_MAIN(TestRosterHostile)
#include "tst_roster_hostile.moc"
