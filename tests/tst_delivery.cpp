// Delivery to real collection targets: a folder and a WebDAV server (Apache
// httpd with mod_dav, scripts/webdav-server). What arrives is read back
// independently (the server's own folder, sha256 of the bytes) and the local
// recording must stay untouched whatever happens on the way.

#include "delivery/DeliveryRound.h"
#include "delivery/DeliveryWorker.h"
#include "delivery/Queue.h"
#include "fixtures/Collection.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QMutex>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/mount.h>

namespace {

const QString kFile = QStringLiteral("261213093005_20240301_李 明.Mp3");
const QString kDay = QStringLiteral("2026-12-13");

// A recording folder with one finished recording and its manifest.
struct Station
{
    QTemporaryDir dir;
    QString recording;
    QString sha;
    QDateTime modified;

    explicit Station(qint64 size = 300 * 1024, const QString &file = kFile)
    {
        recording = dir.filePath(file);
        writeBytes(recording, size, quint32(size));
        writeManifest(recording, completeManifest(recording, QStringLiteral("20240301"), QStringLiteral("李 明"), 61.0, 60));
        sha = sha256Hex(recording);
        modified = QFileInfo(recording).lastModified();
    }
    bool untouched() const { return sha256Hex(recording) == sha && QFileInfo(recording).lastModified() == modified; }
};

DeliveryConfig webDav(const WebDavServer &server, const QString &station = QStringLiteral("station-07"))
{
    DeliveryConfig c;
    c.target.target = server.url;
    c.target.user = server.user;
    c.target.password = server.password;
    c.station = station;
    return c;
}

const DeliveryWorker::Backoff kQuick{200, 1000, {}};

// The last report the worker gave for the file.
struct Reports
{
    QList<DeliveryJob> all;
    explicit Reports(DeliveryWorker &w)
    {
        QObject::connect(&w, &DeliveryWorker::jobUpdated, &w, [this](const DeliveryJob &j) { all.append(j); });
    }
    DeliveryJob last() const { return all.isEmpty() ? DeliveryJob{} : all.last(); }
    bool verified() const { return !all.isEmpty() && all.last().state == QLatin1String("verified"); }
};

DeliveryJob enqueue(DeliveryWorker &worker, const QString &recording)
{
    DeliveryJob job;
    QString error;
    if (!worker.enqueue(recording, &job, &error))
        qWarning("enqueue: %s", qPrintable(error));
    return job;
}

} // namespace

class TestDelivery : public QObject
{
    Q_OBJECT

    WebDavServer shared;

private slots:
    void initTestCase()
    {
        QString error;
        QVERIFY2(shared.startOrShare(&error), qPrintable(error));
    }

    // The recording and its manifest land under <day>/<station>/ with their
    // own names and bytes, nothing is left under a temporary name, the local
    // files are untouched and the queue says verified; outside text in the
    // station name stays inside one folder.
    void deliversAndVerifies_data()
    {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("station");
        QTest::addColumn<QString>("stationFolder");
        QTest::newRow("folder") << true << "station-07" << "station-07";
        QTest::newRow("webdav") << false << "station-07" << "station-07";
        QTest::newRow("folder, station with separators") << true << "../../etc/x" << "_._.._etc_x";
        QTest::newRow("webdav, station with separators and blanks") << false << "../考场 3/07" << "_._考场 3_07";
        QTest::newRow("webdav, station with URL characters") << false << "a%2F..?#b" << "a%2F..?#b";
    }
    void deliversAndVerifies()
    {
        QFETCH(bool, folder);
        QFETCH(QString, station);
        QFETCH(QString, stationFolder);
        Station s;
        QTemporaryDir collection;
        DeliveryConfig config = webDav(shared, station);
        QString root = shared.root;
        if (folder) {
            config.target = CollectionTarget{collection.path(), {}, {}, {}};
            root = collection.path();
        }
        DeliveryWorker worker(s.dir.path(), config, kQuick);
        Reports reports(worker);
        worker.start();
        const DeliveryJob queued = enqueue(worker, s.recording);
        QCOMPARE(queued.day, kDay);
        QTRY_VERIFY2_WITH_TIMEOUT(reports.verified(), qPrintable(reports.last().lastError), 20000);

        const QString arrived = QDir(root).filePath(kDay + QLatin1Char('/') + stationFolder + QLatin1Char('/') + kFile);
        QCOMPARE(sha256Hex(arrived), s.sha);
        QCOMPARE(sha256Hex(arrived + QStringLiteral(".json")), sha256Hex(s.recording + QStringLiteral(".json")));
        const QStringList there = QDir(QFileInfo(arrived).path()).entryList(QDir::Files | QDir::Hidden);
        QVERIFY2(!there.join(QLatin1Char(' ')).contains(QLatin1String(".part")), qPrintable(there.join(' ')));
        QVERIFY(s.untouched());
        const QList<DeliveryJob> jobs = DeliveryQueue(s.dir.path()).jobs();
        QCOMPARE(jobs.size(), 1);
        QCOMPARE(jobs[0].state, QStringLiteral("verified"));
        QCOMPARE(jobs[0].attempts, 1);
    }

    // The server answers an error for a while: the worker tries again, with
    // the status in Chinese as the last error, and delivers once it recovers.
    void serverErrorsAreRetried_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("words");
        QTest::newRow("500") << "500" << "服务器出错（HTTP 500）";
        QTest::newRow("507") << "507" << "服务器空间不足（HTTP 507）";
        QTest::newRow("down") << "down" << "无法连接服务器";
    }
    void serverErrorsAreRetried()
    {
        QFETCH(QString, code);
        QFETCH(QString, words);
        WebDavServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QVERIFY(code == QLatin1String("down") ? server.down() : server.fail(code));
        Station s;
        DeliveryWorker worker(s.dir.path(), webDav(server), kQuick);
        Reports reports(worker);
        worker.start();
        enqueue(worker, s.recording);
        QTRY_VERIFY_WITH_TIMEOUT(reports.last().attempts >= 3, 20000);
        QVERIFY2(reports.last().lastError.contains(words), qPrintable(reports.last().lastError));
        QVERIFY(reports.last().pending());
        QVERIFY(code == QLatin1String("down") ? server.up() : server.fail(QStringLiteral("ok")));
        QTRY_VERIFY2_WITH_TIMEOUT(reports.verified(), qPrintable(reports.last().lastError), 20000);
        QCOMPARE(sha256Hex(QDir(server.root).filePath(kDay + QStringLiteral("/station-07/") + kFile)), s.sha);
        QVERIFY(s.untouched());
    }

    // Waits grow from the first to the cap and stay there: the worker's
    // own schedule is read, so a loaded machine cannot blur it.
    void backoffDoublesToItsCap()
    {
        WebDavServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        QVERIFY(server.down());
        Station s;
        QList<int> waits;
        QMutex waitsMutex;
        DeliveryWorker::Backoff backoff{100, 400, [&](int ms) {
                                            QMutexLocker locker(&waitsMutex);
                                            waits.append(ms);
                                        }};
        DeliveryWorker worker(s.dir.path(), webDav(server), backoff);
        Reports reports(worker);
        const auto scheduled = [&] {
            QMutexLocker locker(&waitsMutex);
            return waits;
        };
        worker.start();
        enqueue(worker, s.recording);
        QTRY_VERIFY_WITH_TIMEOUT(scheduled().size() >= 5, 20000);
        worker.stop();
        QCOMPARE(scheduled().mid(0, 5), QList<int>({100, 200, 400, 400, 400}));
        // Each wait followed a failed attempt of its own.
        QTRY_VERIFY_WITH_TIMEOUT(reports.last().attempts >= 5, 5000);
        QVERIFY(reports.last().pending());
    }

    // A wrong password is named as such, in Chinese, and never written
    // anywhere; the recording stays queued and nothing arrives.
    void wrongPasswordKeepsTheRecordingQueued()
    {
        Station s;
        DeliveryConfig config = webDav(shared);
        config.target.password = QStringLiteral("wrong-Secret-4711");
        config.station = QStringLiteral("wrong-password-station");
        DeliveryWorker worker(s.dir.path(), config, kQuick);
        Reports reports(worker);
        worker.start();
        enqueue(worker, s.recording);
        QTRY_VERIFY_WITH_TIMEOUT(reports.last().attempts >= 2, 20000);
        worker.stop();
        QVERIFY2(reports.last().lastError.contains(QStringLiteral("用户名或密码错误")), qPrintable(reports.last().lastError));
        QVERIFY(reports.last().pending());
        QVERIFY(!QFileInfo::exists(QDir(shared.root).filePath(kDay + QStringLiteral("/wrong-password-station/") + kFile)));
        for (const QFileInfo &f : QDir(DeliveryQueue(s.dir.path()).folder()).entryInfoList(QDir::Files))
            QVERIFY2(!contentsOf(f.absoluteFilePath()).contains("wrong-Secret-4711"), qPrintable(f.fileName()));
        QVERIFY(s.untouched());
    }

    // Credentials from a netrc file instead of the settings.
    void netrcCredentials()
    {
        Station s;
        QTemporaryDir home;
        const QString netrc = home.filePath(QStringLiteral("netrc"));
        QFile f(netrc);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner)); // a netrc others may read is refused
        f.write(QStringLiteral("machine 127.0.0.1 login %1 password %2\n").arg(shared.user, shared.password).toUtf8());
        f.close();
        DeliveryConfig config = webDav(shared, QStringLiteral("netrc-station"));
        config.target.user.clear();
        config.target.password.clear();
        config.target.netrcPath = netrc;
        DeliveryWorker worker(s.dir.path(), config, kQuick);
        Reports reports(worker);
        worker.start();
        enqueue(worker, s.recording);
        QTRY_VERIFY2_WITH_TIMEOUT(reports.verified(), qPrintable(reports.last().lastError), 20000);
    }

    // Another file already under the final name (a second PC with the same
    // station name) is never overwritten; an identical one counts as
    // delivered.
    void existingFileUnderTheFinalName_data()
    {
        QTest::addColumn<bool>("same");
        QTest::newRow("other bytes") << false;
        QTest::newRow("same bytes") << true;
    }
    void existingFileUnderTheFinalName()
    {
        QFETCH(bool, same);
        Station s;
        QTemporaryDir collection;
        const QString arrived = collection.filePath(kDay + QStringLiteral("/s/") + kFile);
        QVERIFY(QDir().mkpath(QFileInfo(arrived).path()));
        if (same)
            QVERIFY(QFile::copy(s.recording, arrived));
        else
            QVERIFY(writeBytes(arrived, 1000, 99));
        const QString before = sha256Hex(arrived);
        DeliveryQueue queue(s.dir.path());
        DeliveryJob job;
        QString error;
        QVERIFY(queue.enqueue(s.recording, &job, &error));
        QString why;
        auto target = Delivery::makeTarget(CollectionTarget{collection.path(), {}, {}, {}}, 0, &why);
        QVERIFY(target);
        job = Delivery::deliverJob(*target, queue, QStringLiteral("s"), job);
        QCOMPARE(sha256Hex(arrived), before);
        if (same) {
            QCOMPARE(job.state, QStringLiteral("verified"));
        } else {
            QVERIFY(job.pending());
            QVERIFY2(job.lastError.contains(QStringLiteral("同名")), qPrintable(job.lastError));
        }
    }

    // A manifest still "recording" holds the delivery back; one whose
    // checksum the file does not match lets the file go, marked.
    void manifestStates_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("sha");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("recording") << "recording" << "" << "pending";
        QTest::newRow("wrong checksum") << "complete" << QString(64, QLatin1Char('0')) << "mismatch";
    }
    void manifestStates()
    {
        QFETCH(QString, state);
        QFETCH(QString, sha);
        QFETCH(QString, outcome);
        Station s;
        QVERIFY(writeManifest(s.recording, completeManifest(s.recording, "1", "a", 61, 60,
                                                            {{"state", state}, {"sha256", sha}})));
        QTemporaryDir collection;
        DeliveryQueue queue(s.dir.path());
        DeliveryJob job;
        QString error;
        QVERIFY(queue.enqueue(s.recording, &job, &error));
        auto target = Delivery::makeTarget(CollectionTarget{collection.path(), {}, {}, {}}, 0, &error);
        job = Delivery::deliverJob(*target, queue, QStringLiteral("s"), job);
        QCOMPARE(job.state, outcome);
        const QString arrived = collection.filePath(kDay + QStringLiteral("/s/") + kFile);
        QCOMPARE(QFileInfo::exists(arrived), outcome == QLatin1String("mismatch"));
        QVERIFY(s.untouched());
    }

    // A folder target on a small tmpfs that fills: the attempt fails with a
    // Chinese reason, leaves no final name and no temporary file, and the
    // recording stays queued; once there is room it arrives.
    void folderTargetThatFills()
    {
        QTemporaryDir collection;
        if (::mount("oer-delivery", QFile::encodeName(collection.path()).constData(), "tmpfs", 0, "size=256k") != 0)
            QSKIP("mounting a tmpfs is not allowed here");
        auto unmount = qScopeGuard([&] { ::umount2(QFile::encodeName(collection.path()).constData(), MNT_DETACH); });
        Station s(600 * 1024);
        DeliveryConfig config;
        config.target = CollectionTarget{collection.path(), {}, {}, {}};
        config.station = QStringLiteral("s");
        DeliveryWorker worker(s.dir.path(), config, kQuick);
        Reports reports(worker);
        worker.start();
        enqueue(worker, s.recording);
        QTRY_VERIFY_WITH_TIMEOUT(reports.last().attempts >= 2, 20000);
        QVERIFY2(reports.last().lastError.contains(QStringLiteral("目标磁盘已满")), qPrintable(reports.last().lastError));
        const QString folder = collection.filePath(kDay + QStringLiteral("/s"));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList());
        QVERIFY(s.untouched());

        QCOMPARE(::mount("oer-delivery", QFile::encodeName(collection.path()).constData(), "tmpfs", MS_REMOUNT,
                         "size=4m"), 0);
        QTRY_VERIFY2_WITH_TIMEOUT(reports.verified(), qPrintable(reports.last().lastError), 20000);
        QCOMPARE(sha256Hex(QDir(folder).filePath(kFile)), s.sha);
        QVERIFY(s.untouched());
    }

    // What an earlier run left is picked up when the worker starts, and only
    // that: a recording begun just after the start is the window's to hand
    // over at its stop, even when its file's time says it is older (file
    // times come from a coarse clock, and the window begins a recording
    // within milliseconds of starting the worker). Taken early, it would go
    // out cut short and be counted as verified.
    void pickUpTakesOnlyWhatWasThereAtTheStart()
    {
        Station s;
        QTemporaryDir collection;
        DeliveryConfig config;
        config.target = CollectionTarget{collection.path(), {}, {}, {}};
        config.station = QStringLiteral("s");
        DeliveryWorker worker(s.dir.path(), config, kQuick);
        Reports reports(worker);
        worker.setPickUpUndelivered(true);
        const QDateTime before = QDateTime::currentDateTime();
        worker.start();
        const QString live = s.dir.filePath(QStringLiteral("261213093100_20240302_王 芳.Mp3"));
        QFile file(live);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.setFileTime(before.addMSecs(-5), QFileDevice::FileModificationTime));
        file.close();

        QTRY_VERIFY2_WITH_TIMEOUT(reports.verified(), qPrintable(reports.last().lastError), 20000);
        QCOMPARE(reports.last().file, kFile);
        QCOMPARE(sha256Hex(collection.filePath(kDay + QStringLiteral("/s/") + kFile)), s.sha);
        QTest::qWait(300);
        const QList<DeliveryJob> jobs = DeliveryQueue(s.dir.path()).jobs();
        QCOMPARE(jobs.size(), 1);
        QCOMPARE(jobs[0].file, kFile);
        QCOMPARE(QDir(collection.filePath(kDay + QStringLiteral("/s"))).entryList(QDir::Files),
                 QStringList({kFile, kFile + QStringLiteral(".json")}));
    }

    // Jobs are written whole, read back after a restart, and only one
    // process may work a queue at a time.
    void queueSurvivesAndLocks()
    {
        Station s;
        {
            DeliveryQueue queue(s.dir.path());
            DeliveryJob job;
            QString error;
            QVERIFY(queue.enqueue(s.recording, &job, &error));
            job.attempts = 7;
            job.lastError = QStringLiteral("无法连接服务器");
            QVERIFY(queue.save(job, &error));
        }
        DeliveryQueue queue(s.dir.path());
        QCOMPARE(queue.pending().size(), 1);
        QCOMPARE(queue.pending()[0].attempts, 7);
        QCOMPARE(queue.pending()[0].file, kFile);
        QString error;
        QCOMPARE(queue.enqueueUndelivered(QDateTime::currentDateTime().addSecs(1), &error), 0); // it has its job already
        QVERIFY(writeBytes(s.dir.filePath(QStringLiteral("261213100000_2_b.Mp3")), 10, 1));
        const QDateTime written = QFileInfo(s.dir.filePath(QStringLiteral("261213100000_2_b.Mp3"))).lastModified();
        // A recording written since the start may still be under way.
        QCOMPARE(queue.enqueueUndelivered(written, &error), 0);
        QCOMPARE(queue.enqueueUndelivered(written.addMSecs(1), &error), 1);
        QCOMPARE(queue.pending().size(), 2);

        QueueLock first(queue);
        QueueLock second(queue);
        QVERIFY(first.tryLock());
        QVERIFY(!second.tryLock());
        first.unlock();
        QVERIFY(second.tryLock());
    }

    // `--deliver` works the queue until it is empty, waiting out a server
    // that is down; a second one finds the queue taken and waits its turn.
    // Killed in the middle of a transfer, it leaves nothing under the final
    // name, and the next run finishes the job.
    void deliverCommand()
    {
        const QString program = QDir(qEnvironmentVariable("OER_BINARY_DIR")).filePath(QStringLiteral("oral-exam-recorder"));
        if (!QFileInfo(program).isExecutable())
            QFAIL("the program is not built (OER_BINARY_DIR)");
        WebDavServer server;
        QString error;
        QVERIFY2(server.start(&error), qPrintable(error));
        Station s(2 * 1024 * 1024);
        QTemporaryDir config;
        auto settings = [&](int kib) {
            QDir().mkpath(config.filePath(QStringLiteral("oral-exam-recorder")));
            QFile f(config.filePath(QStringLiteral("oral-exam-recorder/oral-exam-recorder.ini")));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QStringLiteral("[station]\nname=cmd\n[collection]\ntarget=%1\nuser=%2\npassword=%3\nmaxKiBPerSecond=%4\n")
                        .arg(server.url, server.user, server.password)
                        .arg(kib)
                        .toUtf8());
        };
        settings(256);
        DeliveryQueue queue(s.dir.path());
        DeliveryJob job;
        QVERIFY(queue.enqueue(s.recording, &job, &error));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        env.insert(QStringLiteral("XDG_CONFIG_DIRS"), config.path());
        auto deliver = [&](QProcess &p) {
            p.setProcessEnvironment(env);
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(program, {QStringLiteral("--deliver"), s.dir.path()});
            QVERIFY(p.waitForStarted());
        };
        const QString arrived = QDir(server.root).filePath(kDay + QStringLiteral("/cmd/") + kFile);
        const QString partial = QDir(server.root).filePath(kDay + QStringLiteral("/cmd/") + Delivery::temporaryName(kFile));

        // Killed mid-transfer (2 MiB at 256 KiB/s: eight seconds).
        QProcess slow;
        deliver(slow);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partial).size() > 100 * 1024, 15000);
        ::kill(pid_t(slow.processId()), SIGKILL);
        QVERIFY(slow.waitForFinished());
        QVERIFY(!QFileInfo::exists(arrived));
        QCOMPARE(queue.pending().size(), 1);

        // The next run, with the server down for its first seconds.
        settings(0);
        QVERIFY(server.down());
        QProcess run;
        deliver(run);
        QTest::qWait(3000);
        QProcess second;
        deliver(second);
        QByteArray secondLog;
        QTRY_VERIFY2_WITH_TIMEOUT((secondLog += second.readAll()).contains("另一个上传进程"), secondLog.constData(), 15000);
        QCOMPARE(second.state(), QProcess::Running); // it waits its turn
        QCOMPARE(run.state(), QProcess::Running);
        QVERIFY(server.up());
        QVERIFY(run.waitForFinished(30000));
        const QByteArray log = run.readAll();
        QVERIFY2(run.exitCode() == 0, log.constData());
        QCOMPARE(sha256Hex(arrived), s.sha);
        // Then the queue is the second's, which finds nothing left.
        QVERIFY(second.waitForFinished(15000));
        QCOMPARE(second.exitCode(), 0);
        secondLog += second.readAll();
        QVERIFY2(secondLog.contains("上传队列已清空"), secondLog.constData());
        QVERIFY(!QFileInfo::exists(partial));
        QVERIFY(queue.pending().isEmpty());
        QVERIFY(!log.contains(server.password.toUtf8()));
        QVERIFY(s.untouched());
    }

private:
    static QByteArray contentsOf(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

QTEST_GUILESS_MAIN(TestDelivery)
#include "tst_delivery.moc"
