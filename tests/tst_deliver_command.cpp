// `oral-exam-recorder --deliver` against the real WebDAV server: it works
// until the queue is truly empty, reads its settings afresh each round, and
// gives up in time on what only a person can mend.

#include "delivery/Queue.h"
#include "fixtures/Collection.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

namespace {

const QString kDay = QStringLiteral("2026-12-13");

} // namespace

class TestDeliverCommand : public QObject
{
    Q_OBJECT

    WebDavServer server;
    QString program;

    struct Run
    {
        QTemporaryDir station;
        QTemporaryDir config;
        QProcess process;
        QByteArray log;
        // A station of its own on the shared server.
        QString name = QStringLiteral("cmd-") + QUuid::createUuid().toString(QUuid::Id128).left(12);

        QString recording(const QString &name, qint64 size)
        {
            const QString path = station.filePath(name);
            writeBytes(path, size, quint32(size));
            writeManifest(path, completeManifest(path, "1", "a", 61, 60));
            DeliveryJob job;
            QString error;
            DeliveryQueue(station.path()).enqueue(path, &job, &error);
            return path;
        }
        void settings(const WebDavServer &server, const QString &password, int kib = 0)
        {
            QDir().mkpath(config.filePath(QStringLiteral("oral-exam-recorder")));
            QFile f(config.filePath(QStringLiteral("oral-exam-recorder/oral-exam-recorder.ini")));
            f.open(QIODevice::WriteOnly);
            f.write(QStringLiteral("[station]\nname=%5\n[collection]\ntarget=%1\nuser=%2\npassword=%3\nmaxKiBPerSecond=%4\n")
                        .arg(server.url, server.user, password)
                        .arg(kib)
                        .arg(name)
                        .toUtf8());
        }
        void start(const QString &program)
        {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
            env.insert(QStringLiteral("XDG_CONFIG_DIRS"), config.path());
            env.insert(QStringLiteral("OER_DELIVER_BACKOFF_MS"), QStringLiteral("200,400"));
            process.setProcessEnvironment(env);
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start(program, {QStringLiteral("--deliver"), station.path()});
        }
        bool said(const char *words) { return (log += process.readAll()).contains(words); }
        ~Run()
        {
            process.kill();
            process.waitForFinished();
        }
    };

    QString arrived(const Run &run, const QString &recording) const
    {
        return QDir(server.root).filePath(kDay + QLatin1Char('/') + run.name + QLatin1Char('/') +
                                          QFileInfo(recording).fileName());
    }

private slots:
    void initTestCase()
    {
        program = QDir(qEnvironmentVariable("OER_BINARY_DIR")).filePath(QStringLiteral("oral-exam-recorder"));
        if (!QFileInfo(program).isExecutable())
            QFAIL("the program is not built (OER_BINARY_DIR)");
        QString error;
        QVERIFY2(server.startOrShare(&error), qPrintable(error));
    }

    // A recording queued while a round is under way goes out with the same
    // run, which only then says the queue is empty.
    void jobAddedDuringARound()
    {
        Run run;
        const QString first = run.recording(QStringLiteral("261213093005_1_a.Mp3"), 600 * 1024);
        run.settings(server, server.password, 200); // three seconds on the way
        run.start(program);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(QFileInfo(arrived(run, first)).path()), 20000);
        const QString second = run.recording(QStringLiteral("261213093105_2_b.Mp3"), 10 * 1024);
        QVERIFY(run.process.waitForFinished(60000));
        run.said("");
        QVERIFY2(run.process.exitCode() == 0, run.log.constData());
        QCOMPARE(sha256Hex(arrived(run, first)), sha256Hex(first));
        QCOMPARE(sha256Hex(arrived(run, second)), sha256Hex(second));
        QVERIFY(DeliveryQueue(run.station.path()).pending().isEmpty());
        QVERIFY(run.log.contains("上传队列已清空"));
    }

    // A wrong password mended in the settings file while the run waits takes
    // effect; left wrong, the run gives up after a few rounds, says so and
    // leaves the recording queued. The password is never in the log.
    void wrongPassword_data()
    {
        QTest::addColumn<bool>("mended");
        QTest::newRow("mended while it runs") << true;
        QTest::newRow("never mended") << false;
    }
    void wrongPassword()
    {
        QFETCH(bool, mended);
        Run run;
        const QString recording = run.recording(QStringLiteral("261213093005_1_a.Mp3"), 20 * 1024);
        run.settings(server, QStringLiteral("wrong-Secret-4711"));
        run.start(program);
        QTRY_VERIFY_WITH_TIMEOUT(run.said("用户名或密码错误"), 20000);
        if (mended)
            run.settings(server, server.password);
        const bool finished = run.process.waitForFinished(60000);
        run.said("");
        QVERIFY2(finished, run.log.constData());
        QCOMPARE(run.process.exitCode(), mended ? 0 : 3);
        QCOMPARE(sha256Hex(arrived(run, recording)) == sha256Hex(recording), mended);
        QCOMPARE(DeliveryQueue(run.station.path()).pending().size(), mended ? 0 : 1);
        QVERIFY2(mended || run.log.contains("需要人工处理"), run.log.constData());
        QVERIFY(!run.log.contains("wrong-Secret-4711"));
        QVERIFY(!run.log.contains(server.password.toUtf8()));
    }
};

QTEST_GUILESS_MAIN(TestDeliverCommand)
#include "tst_deliver_command.moc"
