// Delivery against a WebDAV server that misbehaves on purpose (a small
// server of the tests' own, tests/fixtures/hostile-dav.py): every attempt
// ends within its bound with the right reason, and nothing that differs
// from the local recording counts as verified.

#include "delivery/DeliveryRound.h"
#include "delivery/Queue.h"
#include "delivery/WebDavTarget.h"
#include "fixtures/Collection.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kFile = QStringLiteral("261213093005_20240301_李 明.Mp3");

// The server of one test; killed with it.
struct HostileServer
{
    QProcess process;
    QString url;

    bool start(const QString &mode)
    {
        const QString script =
            QDir(qEnvironmentVariable("OER_SOURCE_DIR")).filePath(QStringLiteral("tests/fixtures/hostile-dav.py"));
        process.start(QStringLiteral("/usr/bin/python3"), {script, mode});
        if (!process.waitForStarted() || !process.waitForReadyRead(20000))
            return false;
        url = QStringLiteral("http://127.0.0.1:%1/collect/").arg(QString::fromLatin1(process.readLine().trimmed()));
        return true;
    }
    ~HostileServer()
    {
        process.kill();
        process.waitForFinished();
    }
};

} // namespace

class TestDeliveryBounds : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (!QFileInfo::exists(QDir(qEnvironmentVariable("OER_SOURCE_DIR")).filePath(QStringLiteral("tests/fixtures/hostile-dav.py"))))
            QFAIL("OER_SOURCE_DIR does not name the sources");
        // Short bounds, so that a stall is given up on within seconds.
        WebDavTarget::setLimits({4, 16 * 1024, 1024, 2});
    }

    // Each ends within its bound (the test's own timeout is far beyond), the
    // job stays pending with the reason, and never is verified.
    void misbehavingServer_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("reason");
        QTest::newRow("endless GET") << "endless" << "读回的文件与本地文件不一致";
        QTest::newRow("trickling GET") << "trickle" << "服务器长时间没有回应";
        QTest::newRow("GET of the same length, other bytes") << "differs" << "读回的文件与本地文件不一致";
        QTest::newRow("404 on the manifest") << "manifest404" << "读回的文件与本地文件不一致";
    }
    void misbehavingServer()
    {
        QFETCH(QString, mode);
        QFETCH(QString, reason);
        HostileServer server;
        QVERIFY(server.start(mode));
        QTemporaryDir station;
        const QString recording = station.filePath(kFile);
        QVERIFY(writeBytes(recording, 100 * 1024, 3));
        QVERIFY(writeManifest(recording, completeManifest(recording, "20240301", "李 明", 61, 60)));
        DeliveryQueue queue(station.path());
        DeliveryJob job;
        QString error;
        QVERIFY(queue.enqueue(recording, &job, &error));
        auto target = Delivery::makeTarget(CollectionTarget{server.url, {}, {}, {}}, 0, &error);
        QVERIFY2(target, qPrintable(error));

        QElapsedTimer clock;
        clock.start();
        job = Delivery::deliverJob(*target, queue, QStringLiteral("s"), job);
        // Base 4 s plus 100 KiB at 16 KiB/s, and 2 s below 1 KiB/s: far
        // within a minute however loaded the machine.
        QVERIFY2(clock.elapsed() < 60000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(job.pending(), qPrintable(job.state));
        QVERIFY2(job.lastError.contains(reason), qPrintable(job.lastError));
    }

    // A manifest the server does not have is named as missing, not as a
    // missing collection folder.
    void readOfAMissingManifest()
    {
        HostileServer server;
        QVERIFY(server.start(QStringLiteral("manifest404")));
        QString error;
        auto target = Delivery::makeTarget(CollectionTarget{server.url, {}, {}, {}}, 0, &error);
        QByteArray data;
        QVERIFY(!target->read({QStringLiteral("d"), QStringLiteral("a.Mp3.json")}, &data, &error));
        QVERIFY2(error.contains(QStringLiteral("HTTP 404")) && error.contains(QStringLiteral("没有这个文件")),
                 qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TestDeliveryBounds)
#include "tst_delivery_bounds.moc"
