// The write order of the files this program replaces (manifests, delivery
// jobs): the new bytes reach the disk before the rename that makes them the
// file, and the folder after it. fsync, fdatasync and rename are wrapped
// by this test's own definitions, which record each call and can make a
// sync fail, then hand on to the C library's.

#include "station/Manifest.h"
#include "delivery/Queue.h"
#include "fixtures/Collection.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex g_mutex;
QStringList g_calls;            // guarded by g_mutex
std::atomic_bool g_record{false};
std::atomic_bool g_failFileSync{false};

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

int sync(int fd, const char *name)
{
    if (g_record) {
        struct stat st {};
        ::fstat(fd, &st);
        const bool folder = S_ISDIR(st.st_mode);
        {
            std::lock_guard lock(g_mutex);
            g_calls.append(folder ? QStringLiteral("sync folder") : QStringLiteral("sync file"));
        }
        if (!folder && g_failFileSync) {
            errno = EIO;
            return -1;
        }
    }
    return real<int (*)(int)>(name)(fd);
}

void recordRename()
{
    if (g_record) {
        std::lock_guard lock(g_mutex);
        g_calls.append(QStringLiteral("rename"));
    }
}

} // namespace

extern "C" int fsync(int fd)
{
    return sync(fd, "fsync");
}

extern "C" int fdatasync(int fd)
{
    return sync(fd, "fdatasync");
}

extern "C" int rename(const char *from, const char *to)
{
    recordRename();
    return real<int (*)(const char *, const char *)>("rename")(from, to);
}

extern "C" int renameat(int fromDir, const char *from, int toDir, const char *to)
{
    recordRename();
    return real<int (*)(int, const char *, int, const char *)>("renameat")(fromDir, from, toDir, to);
}

class TestAtomicFile : public QObject
{
    Q_OBJECT

    // Writes "new" over the file of the row's kind; returns the file's path.
    static bool writeNew(const QString &kind, const QString &folder, QString *path, QString *reason)
    {
        if (kind == QLatin1String("manifest")) {
            *path = QDir(folder).filePath(QStringLiteral("a.Mp3.json"));
            return Manifest::writeFileAtomically(*path, "new", reason);
        }
        DeliveryQueue queue(folder);
        DeliveryJob job;
        job.id = QStringLiteral("j");
        job.file = QStringLiteral("a.Mp3");
        job.day = QStringLiteral("2026-12-13");
        job.lastError = QStringLiteral("new");
        *path = queue.folder() + QStringLiteral("/j.job");
        return queue.save(job, reason);
    }

private slots:
    void init()
    {
        std::lock_guard lock(g_mutex);
        g_calls.clear();
        g_failFileSync = false;
        g_record = true;
    }
    void cleanup()
    {
        g_record = false;
        g_failFileSync = false;
    }

    void kinds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("manifest") << "manifest";
        QTest::newRow("delivery job") << "job";
    }

    // The file is synced before the rename, the folder after it.
    void syncedBeforeTheRename_data() { kinds_data(); }
    void syncedBeforeTheRename()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QString path;
        QString reason;
        QVERIFY2(writeNew(kind, dir.path(), &path, &reason), qPrintable(reason));
        g_record = false;
        std::lock_guard lock(g_mutex);
        const qsizetype file = g_calls.indexOf(QStringLiteral("sync file"));
        const qsizetype renamed = g_calls.indexOf(QStringLiteral("rename"));
        const qsizetype folder = g_calls.lastIndexOf(QStringLiteral("sync folder"));
        QVERIFY2(file >= 0 && renamed > file && folder > renamed, qPrintable(g_calls.join(", ")));
    }

    // A sync that fails leaves the old file as it was and nothing beside it.
    void failingSyncKeepsTheOldFile_data() { kinds_data(); }
    void failingSyncKeepsTheOldFile()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QString path;
        QString reason;
        g_record = false;
        QVERIFY2(writeNew(kind, dir.path(), &path, &reason), qPrintable(reason));
        const QString before = sha256Hex(path);
        const QStringList files = QDir(QFileInfo(path).path()).entryList(QDir::Files | QDir::Hidden);
        g_record = true;
        g_failFileSync = true;
        if (kind == QLatin1String("manifest"))
            QVERIFY(!Manifest::writeFileAtomically(path, "other", &reason));
        else {
            DeliveryQueue queue(dir.path());
            DeliveryJob job;
            job.id = QStringLiteral("j");
            job.file = QStringLiteral("a.Mp3");
            job.day = QStringLiteral("2026-12-13");
            job.lastError = QStringLiteral("other");
            QVERIFY(!queue.save(job, &reason));
        }
        g_failFileSync = false;
        QVERIFY(!reason.isEmpty());
        QCOMPARE(sha256Hex(path), before);
        QCOMPARE(QDir(QFileInfo(path).path()).entryList(QDir::Files | QDir::Hidden), files);
    }
};

QTEST_GUILESS_MAIN(TestAtomicFile)
#include "tst_atomicfile.moc"
