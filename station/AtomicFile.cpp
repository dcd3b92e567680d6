/*
 * Replaces a file's content in steps that each run only when the one before succeeded: create a
 * temporary file, write it, sync it, close it, rename it over the path, sync the folder. The steps
 * share a success flag and a saved error number, so the reason given belongs to the first step
 * that failed.
 */
#include "station/AtomicFile.h"

#include "platform/Errors.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace AtomicFile {

namespace {

// Returns false in every case, so a caller can set the reason and leave in one statement.
bool fail(QString *reason, const QString &why)
{
    if (reason)
        *reason = why;
    return false;
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        // write() may take fewer bytes than offered, so each round continues from what is done.
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool syncFolder(const QString &folder, QString *reason)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(reason, Platform::systemReason(errno));
    // The rename is an entry in the folder, so syncing the file alone would not make it durable.
    const bool synced = ::fsync(fd) == 0;
    // Saved at once, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    return synced || fail(reason, Platform::systemReason(error));
}

} // namespace

bool write(const QString &path, const QByteArray &bytes, QString *reason)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    QString temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 20; ++attempt) {
        // Hidden, not ending in ".json" or ".job" (nobody takes it for a
        // manifest or a job), and no longer than a short name.
        temporary = folder + QStringLiteral("/.oer-%1.tmp").arg(QRandomGenerator::global()->generate64(), 16, 16,
                                                                 QLatin1Char('0'));
        // O_EXCL refuses a name that exists, so no other file is overwritten; only that case draws
        // a new name.
        fd = ::open(QFile::encodeName(temporary).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return fail(reason, Platform::systemReason(errno));
    const QByteArray native = QFile::encodeName(temporary);
    bool ok = writeAll(fd, bytes);
    int error = errno;
    if (ok) {
        ok = ::fsync(fd) == 0;
        error = errno;
    }
    // close() can report a late write error; it counts only when nothing failed earlier.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok) {
        ok = ::rename(native.constData(), QFile::encodeName(info.absoluteFilePath()).constData()) == 0;
        error = errno;
    }
    if (!ok) {
        ::unlink(native.constData());
        return fail(reason, Platform::systemReason(error));
    }
    return syncFolder(folder, reason);
}

} // namespace AtomicFile
