// A folder target on a share that others can write to, that serves other
// bytes than it was given, or that stops answering: whatever is planted on
// the share, nothing is written outside it and nothing counts as verified
// that does not read back as it was written, and closing the window returns
// in time whatever the share does.

#include "delivery/DeliveryRound.h"
#include "delivery/DeliveryWorker.h"
#include "delivery/Queue.h"
#include "fixtures/Collection.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kFile = QStringLiteral("261213093005_20240301_李 明.Mp3");
const QString kDay = QStringLiteral("2026-12-13");
const QString kStation = QStringLiteral("s");

struct Station
{
    QTemporaryDir dir;
    QString recording;
    QString sha;

    explicit Station(qint64 size = 200 * 1024)
    {
        recording = dir.filePath(kFile);
        writeBytes(recording, size, quint32(size));
        writeManifest(recording, completeManifest(recording, QStringLiteral("20240301"), QStringLiteral("李 明"), 61.0, 60));
        sha = sha256Hex(recording);
    }
};

// Every entry below a folder, links as links, with the bytes of each file.
QStringList snapshot(const QString &folder)
{
    QStringList entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        QString line = QDir(folder).relativeFilePath(info.filePath());
        if (info.isSymLink())
            line += QStringLiteral(" -> ") + info.symLinkTarget();
        else if (info.isFile())
            line += QLatin1Char(' ') + sha256Hex(info.filePath());
        entries.append(line);
    }
    entries.sort();
    return entries;
}

struct Reports
{
    QList<DeliveryJob> all;
    explicit Reports(DeliveryWorker &w)
    {
        QObject::connect(&w, &DeliveryWorker::jobUpdated, &w, [this](const DeliveryJob &j) { all.append(j); });
    }
    DeliveryJob last() const { return all.isEmpty() ? DeliveryJob{} : all.last(); }
};

// A share of the tests' own: tests/fixtures/hung-share.py in one of its
// modes, mounted over a backing folder with FUSE. Ended and unmounted when
// it goes out of scope.
struct FuseShare
{
    enum class Mount { Up, Unavailable, Failed };

    QTemporaryDir backing;
    QTemporaryDir mountpoint;
    QProcess process;

    Mount mount(const QString &mode, QString *why)
    {
        const QString script = QDir(qEnvironmentVariable("OER_SOURCE_DIR")).filePath(QStringLiteral("tests/fixtures/hung-share.py"));
        if (!QFileInfo::exists(script)) {
            *why = QStringLiteral("OER_SOURCE_DIR does not name the sources");
            return Mount::Failed;
        }
        if (!QFileInfo::exists(QStringLiteral("/dev/fuse"))) {
            *why = QStringLiteral("no FUSE here (/dev/fuse)");
            return Mount::Unavailable;
        }
        process.start(QStringLiteral("/usr/bin/python3"), {script, backing.path(), mountpoint.path(), mode});
        if (!process.waitForStarted()) {
            *why = process.errorString();
            return Mount::Failed;
        }
        QByteArray said;
        const bool answered = QTest::qWaitFor([&] {
            return (said += process.readAllStandardOutput()).contains("mounted") || process.state() != QProcess::Running;
        }, 20000);
        if (process.state() != QProcess::Running) {
            // 77: the machine refused the mount; anything else (a module
            // missing, a fault of the script) fails the test.
            *why = QString::fromLocal8Bit(process.readAllStandardError());
            return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 77 ? Mount::Unavailable
                                                                                            : Mount::Failed;
        }
        // Up once the folder is the share, not the empty folder under it.
        auto device = [](const QString &path) {
            struct stat st {};
            return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : dev_t(0);
        };
        const dev_t under = device(mountpoint.path() + QStringLiteral("/.."));
        if (!answered || !QTest::qWaitFor([&] { return device(mountpoint.path()) != under; }, 20000)) {
            *why = QStringLiteral("the share did not come up");
            return Mount::Failed;
        }
        return Mount::Up;
    }

    ~FuseShare()
    {
        if (process.state() != QProcess::NotRunning) {
            ::kill(pid_t(process.processId()), SIGKILL);
            process.waitForFinished();
        }
        ::umount2(QFile::encodeName(mountpoint.path()).constData(), MNT_DETACH);
    }
};

// Mounts the share in the mode (see hung-share.py); the test is skipped where
// FUSE is not to be had. A macro, since QSKIP and QVERIFY end the test itself.
#define MOUNT_SHARE_OR_SKIP(share, mode)                                                                               \
    do {                                                                                                               \
        QString why_;                                                                                                  \
        const FuseShare::Mount mounted_ = (share).mount(QStringLiteral(mode), &why_);                                  \
        if (mounted_ == FuseShare::Mount::Unavailable)                                                                 \
            QSKIP(qPrintable(why_));                                                                                   \
        QVERIFY2(mounted_ == FuseShare::Mount::Up, qPrintable(why_));                                                  \
    } while (false)

// The station's delivery settings for a share mounted at folder.
DeliveryConfig shareConfig(const QString &folder)
{
    DeliveryConfig config;
    config.target = CollectionTarget{folder, {}, {}, {}};
    config.station = kStation;
    return config;
}

} // namespace

class TestDeliveryShare : public QObject
{
    Q_OBJECT

private slots:
    // Someone with write access to the share planted a link or an odd file
    // where the station is about to write or read back. The attempt fails
    // with its own reason and stays pending for a person to look at; the
    // folder the links point to is exactly as it was.
    void hostileLayouts_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("reason");
        QTest::newRow("link at the temporary name") << "tmp-link" << "符号链接";
        QTest::newRow("link at the final name") << "final-link" << "符号链接";
        QTest::newRow("link at the manifest's name") << "manifest-link" << "符号链接";
        QTest::newRow("link at the day folder") << "day-link" << "符号链接";
        QTest::newRow("link at the station folder") << "station-link" << "符号链接";
        QTest::newRow("dangling link at the station folder") << "station-dangling" << "符号链接";
        QTest::newRow("FIFO under the final name") << "final-fifo" << "不是普通文件";
        QTest::newRow("FIFO under the temporary name") << "tmp-fifo" << "不是普通文件";
        QTest::newRow("folder under the final name") << "final-folder" << "不是普通文件";
        QTest::newRow("file where the station folder should be") << "station-file" << "不是文件夹";
    }
    void hostileLayouts()
    {
        QFETCH(QString, layout);
        QFETCH(QString, reason);
        Station s;
        QTemporaryDir share;
        QTemporaryDir outside;
        const QString victim = outside.filePath(QStringLiteral("victim.Mp3"));
        QVERIFY(writeBytes(victim, 1000, 7));
        QVERIFY(QDir().mkpath(outside.filePath(QStringLiteral("folder"))));
        const QString day = share.filePath(kDay);
        const QString station = day + QLatin1Char('/') + kStation;
        const QString final = station + QLatin1Char('/') + kFile;
        auto link = [](const QString &to, const QString &at) { return ::symlink(QFile::encodeName(to).constData(), QFile::encodeName(at).constData()) == 0; };
        if (layout != QLatin1String("day-link"))
            QVERIFY(QDir().mkpath(day));
        if (!layout.startsWith(QLatin1String("station")) && layout != QLatin1String("day-link"))
            QVERIFY(QDir().mkpath(station));
        if (layout == QLatin1String("tmp-link"))
            QVERIFY(link(victim, station + QLatin1Char('/') + Delivery::temporaryName(kFile)));
        else if (layout == QLatin1String("final-link"))
            QVERIFY(link(victim, final));
        else if (layout == QLatin1String("manifest-link"))
            QVERIFY(link(victim, final + QStringLiteral(".json")));
        else if (layout == QLatin1String("day-link"))
            QVERIFY(link(outside.path(), day));
        else if (layout == QLatin1String("station-link"))
            QVERIFY(link(outside.filePath(QStringLiteral("folder")), station));
        else if (layout == QLatin1String("station-dangling"))
            QVERIFY(link(outside.filePath(QStringLiteral("made")), station));
        else if (layout == QLatin1String("final-fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(final).constData(), 0644), 0);
        else if (layout == QLatin1String("tmp-fifo"))
            QCOMPARE(::mkfifo(QFile::encodeName(station + QLatin1Char('/') + Delivery::temporaryName(kFile)).constData(), 0644), 0);
        else if (layout == QLatin1String("final-folder"))
            QVERIFY(QDir().mkpath(final));
        else if (layout == QLatin1String("station-file"))
            QVERIFY(writeBytes(station, 10, 1));
        const QStringList outsideBefore = snapshot(outside.path());

        const DeliveryConfig config = shareConfig(share.path());
        DeliveryWorker worker(s.dir.path(), config, DeliveryWorker::Backoff{200, 1000, {}});
        Reports reports(worker);
        worker.start();
        DeliveryJob job;
        QString error;
        QVERIFY2(worker.enqueue(s.recording, &job, &error), qPrintable(error));
        QTRY_VERIFY_WITH_TIMEOUT(reports.last().attempts >= 2 || !reports.last().pending(), 20000);
        QElapsedTimer closing;
        closing.start();
        worker.stop();
        QVERIFY2(closing.elapsed() < 2000, qPrintable(QString::number(closing.elapsed())));

        for (const DeliveryJob &j : reports.all)
            QVERIFY2(j.state != QLatin1String("verified") && j.state != QLatin1String("mismatch"), qPrintable(j.state));
        QVERIFY(reports.last().pending());
        QVERIFY2(reports.last().lastError.contains(reason), qPrintable(reports.last().lastError));
        QVERIFY(reports.last().stuck);
        QCOMPARE(snapshot(outside.path()), outsideBefore);
        QCOMPARE(sha256Hex(s.recording), s.sha);
    }

    // A queued recording whose file is gone ends as lost at its first
    // attempt, is reported, and is never tried again; the next one goes on.
    void goneRecordingIsLostNotRetried()
    {
        Station s;
        Station other;
        QTemporaryDir share;
        QVERIFY(QFile::rename(other.recording, s.dir.filePath(QStringLiteral("261213100000_2_b.Mp3"))));
        DeliveryQueue queue(s.dir.path());
        DeliveryJob job;
        QString error;
        QVERIFY(queue.enqueue(s.recording, &job, &error));
        QVERIFY(QFile::remove(s.recording));
        const DeliveryConfig config = shareConfig(share.path());
        DeliveryWorker worker(s.dir.path(), config, DeliveryWorker::Backoff{100, 200, {}});
        Reports reports(worker);
        worker.start();
        QTRY_VERIFY_WITH_TIMEOUT(!reports.all.isEmpty(), 20000);
        QCOMPARE(reports.all[0].file, kFile);
        QCOMPARE(reports.all[0].state, QStringLiteral("lost"));
        QVERIFY2(reports.all[0].lastError.contains(QStringLiteral("不存在")), qPrintable(reports.all[0].lastError));
        // Another recording later: delivered, and the lost one is left alone.
        QVERIFY(worker.enqueue(s.dir.filePath(QStringLiteral("261213100000_2_b.Mp3")), &job, &error));
        QTRY_VERIFY_WITH_TIMEOUT(reports.last().state == QLatin1String("verified"), 20000);
        worker.stop();
        int lostReports = 0;
        for (const DeliveryJob &j : reports.all)
            lostReports += j.file == kFile ? 1 : 0;
        QCOMPARE(lostReports, 1);
        const QList<DeliveryJob> jobs = queue.jobs();
        QCOMPARE(jobs.size(), 2);
        QCOMPARE(jobs[0].state, QStringLiteral("lost"));
        QCOMPARE(jobs[0].attempts, 1);
    }

    // A file that appears under the final name between the station's check
    // and its rename is never replaced: the rename fails and says why.
    void renameNeverReplaces()
    {
        Station s;
        QTemporaryDir share;
        QString error;
        auto target = Delivery::makeTarget(CollectionTarget{share.path(), {}, {}, {}}, 0, &error);
        const QStringList folder{kDay, kStation};
        QVERIFY2(target->makeFolders(folder, &error), qPrintable(error));
        const QStringList temporary = folder + QStringList{Delivery::temporaryName(kFile)};
        const QStringList final = folder + QStringList{kFile};
        QVERIFY2(target->upload(s.recording, temporary, &error), qPrintable(error));
        const QString other = share.filePath(kDay + QLatin1Char('/') + kStation + QLatin1Char('/') + kFile);
        QVERIFY(writeBytes(other, 1234, 5));
        const QString before = sha256Hex(other);
        bool existed = false;
        QVERIFY(!target->rename(temporary, final, false, &existed, &error));
        QVERIFY(existed);
        QVERIFY2(error.contains(QStringLiteral("已有同名文件")), qPrintable(error));
        QCOMPARE(sha256Hex(other), before);
    }

    // A share that stops answering in the middle of a write (a hard-mounted
    // network share whose server went away): the worker's thread hangs in
    // the system call, and closing the window still returns in time.
    void hungShareDoesNotHoldTheClose()
    {
        FuseShare share;
        MOUNT_SHARE_OR_SKIP(share, "hang");

        Station s;
        const DeliveryConfig config = shareConfig(share.mountpoint.path());
        auto worker = std::make_unique<DeliveryWorker>(s.dir.path(), config, DeliveryWorker::Backoff{200, 1000, {}});
        worker->start();
        DeliveryJob job;
        QString error;
        QVERIFY2(worker->enqueue(s.recording, &job, &error), qPrintable(error));
        // The temporary file exists: the write that follows never returns.
        const QString temporary = share.backing.filePath(kDay + QLatin1Char('/') + kStation + QLatin1Char('/') +
                                                   Delivery::temporaryName(kFile));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(temporary), 20000);

        // Should the close hang on the share, the share is ended after a
        // while, so that the test fails instead of hanging with it.
        const pid_t sharePid = pid_t(share.process.processId());
        std::mutex watchMutex;
        std::condition_variable watchWake;
        bool closed = false;
        std::thread watchdog([&] {
            std::unique_lock lock(watchMutex);
            if (!watchWake.wait_for(lock, std::chrono::seconds(20), [&] { return closed; }))
                ::kill(sharePid, SIGKILL);
        });
        QElapsedTimer closing;
        closing.start();
        worker.reset();
        const qint64 took = closing.elapsed();
        {
            std::lock_guard lock(watchMutex);
            closed = true;
        }
        watchWake.notify_all();
        watchdog.join();
        QVERIFY2(took < 2000, qPrintable(QString::number(took)));
        // The attempt left behind is no attempt: the job waits for --deliver.
        const QList<DeliveryJob> pending = DeliveryQueue(s.dir.path()).pending();
        QCOMPARE(pending.size(), 1);
        QCOMPARE(pending[0].attempts, 0);
    }

    // A share that serves other bytes than it was given, of the same length:
    // the read-back's checksum tells them apart, every attempt stays pending
    // with the reason, and none is ever reported verified.
    void corruptingShareIsNeverVerified()
    {
        FuseShare share;
        MOUNT_SHARE_OR_SKIP(share, "flip");

        Station s;
        const DeliveryConfig config = shareConfig(share.mountpoint.path());
        DeliveryWorker worker(s.dir.path(), config, DeliveryWorker::Backoff{200, 1000, {}});
        Reports reports(worker);
        worker.start();
        DeliveryJob job;
        QString error;
        QVERIFY2(worker.enqueue(s.recording, &job, &error), qPrintable(error));
        // A second attempt replaces the station's own first one and reads
        // it back again.
        QTRY_VERIFY_WITH_TIMEOUT(reports.last().attempts >= 2 || !reports.last().pending(), 20000);
        worker.stop();

        for (const DeliveryJob &j : reports.all)
            QVERIFY2(j.state != QLatin1String("verified") && j.state != QLatin1String("mismatch"), qPrintable(j.state));
        QVERIFY2(reports.last().pending(), qPrintable(reports.last().state));
        QVERIFY2(reports.last().lastError.contains(QStringLiteral("读回的文件与本地文件不一致")),
                 qPrintable(reports.last().lastError));

        // The share holds the recording as it was written, under its final
        // name; only what it serves differs, and in its bytes, not its length.
        const QString path = kDay + QLatin1Char('/') + kStation + QLatin1Char('/') + kFile;
        QCOMPARE(sha256Hex(share.backing.filePath(path)), s.sha);
        QFile local(s.recording);
        QFile served(share.mountpoint.filePath(path));
        QVERIFY(local.open(QIODevice::ReadOnly));
        QVERIFY(served.open(QIODevice::ReadOnly));
        const QByteArray expected = local.readAll();
        const QByteArray readBack = served.readAll();
        QCOMPARE(readBack.size(), expected.size());
        QVERIFY(readBack != expected);
    }
};

QTEST_GUILESS_MAIN(TestDeliveryShare)
#include "tst_delivery_share.moc"
