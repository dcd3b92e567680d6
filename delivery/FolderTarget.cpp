#include "delivery/FolderTarget.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <limits>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

constexpr qint64 kChunk = 256 * 1024;

enum class ReadEnd { Whole, ReadFailed, Refused, Cancelled };

// Hands a file's bytes to take, a chunk at a time, to its end or until limit
// bytes have gone. Stops when a read fails (errno tells why), when take
// refuses a chunk, or when cancelled says so between chunks.
template <typename Cancelled, typename Take> ReadEnd readChunks(int fd, qint64 limit, Cancelled cancelled, Take take)
{
    QByteArray buffer(kChunk, Qt::Uninitialized);
    for (qint64 done = 0; done < limit;) {
        if (cancelled())
            return ReadEnd::Cancelled;
        const ssize_t n = ::read(fd, buffer.data(), size_t(std::min<qint64>(buffer.size(), limit - done)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ReadEnd::ReadFailed;
        if (n == 0)
            return ReadEnd::Whole;
        if (!take(buffer.constData(), n))
            return ReadEnd::Refused;
        done += n;
    }
    return ReadEnd::Whole;
}

// What sits under name in the folder, without following it.
mode_t kindOf(int dirFd, const QString &name)
{
    struct stat st {};
    if (::fstatat(dirFd, encoded(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    return st.st_mode & S_IFMT;
}

QString shown(const QStringList &path)
{
    return path.join(QLatin1Char('/'));
}

} // namespace

FolderTarget::FolderTarget(QString root, qint64 maxBytesPerSecond)
    : m_root(std::move(root)), m_maxBytesPerSecond(maxBytesPerSecond)
{
}

bool FolderTarget::fail(QString *error, const QString &what, int e)
{
    *error = what + QStringLiteral("：") + Delivery::systemErrorText(e);
    if (e == ENAMETOOLONG)
        m_failure = Failure::Permanent;
    else if (e == EACCES || e == EPERM || e == EROFS)
        m_failure = Failure::NeedsPerson;
    return false;
}

bool FolderTarget::refuse(QString *error, const QString &text)
{
    *error = text;
    m_failure = Failure::NeedsPerson;
    return false;
}

Fd FolderTarget::openFolder(const QStringList &folder, bool create, QString *error)
{
    // The root is the administrator's choice and may itself be a link (a
    // mount point reached through one); below it nothing is followed.
    Fd at(::open(encoded(m_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) {
        fail(error, QStringLiteral("无法访问收集文件夹"), errno);
        return Fd();
    }
    QStringList walked;
    for (const QString &segment : folder) {
        walked.append(segment);
        const QByteArray name = encoded(segment);
        if (create && ::mkdirat(at.get(), name.constData(), 0755) != 0 && errno != EEXIST) {
            fail(error, QStringLiteral("无法在收集文件夹中建立文件夹"), errno);
            return Fd();
        }
        Fd next(::openat(at.get(), name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            const int e = errno;
            const mode_t kind = kindOf(at.get(), segment);
            if (kind == S_IFLNK)
                refuse(error, QStringLiteral("收集文件夹中的 ") + shown(walked) +
                                  QStringLiteral(" 是符号链接，不经由它写入或读回"));
            else if (kind != 0 && kind != S_IFDIR)
                refuse(error, QStringLiteral("收集文件夹中的 ") + shown(walked) + QStringLiteral(" 不是文件夹"));
            else
                fail(error, QStringLiteral("无法访问收集文件夹中的文件夹"), e);
            return Fd();
        }
        at = std::move(next);
    }
    return at;
}

bool FolderTarget::makeFolders(const QStringList &folder, QString *error)
{
    return openFolder(folder, true, error).valid();
}

bool FolderTarget::upload(const QString &localFile, const QStringList &path, QString *error)
{
    qint64 size = 0;
    Fd in = Delivery::openRegular(AT_FDCWD, localFile, &size);
    if (!in.valid())
        return fail(error, QStringLiteral("无法读取本地录音"), errno);
    Fd folder = openFolder(path.mid(0, path.size() - 1), false, error);
    if (!folder.valid())
        return false;
    const QByteArray name = encoded(path.last());
    // A leftover of an earlier attempt is removed and the name made anew, so
    // the write can only land in a file of our own. Anything else under the
    // name was put there by someone else and is left alone.
    const mode_t kind = kindOf(folder.get(), path.last());
    if (kind == S_IFLNK)
        return refuse(error, QStringLiteral("收集文件夹中的 ") + shown(path) +
                                 QStringLiteral(" 是符号链接，不经由它写入或读回"));
    if (kind != 0 && kind != S_IFREG)
        return refuse(error, QStringLiteral("收集文件夹中的 ") + shown(path) + QStringLiteral(" 不是普通文件"));
    if (kind == S_IFREG && ::unlinkat(folder.get(), name.constData(), 0) != 0 && errno != ENOENT)
        return fail(error, QStringLiteral("无法在收集文件夹中写文件"), errno);
    Fd out(::openat(folder.get(), name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.valid())
        return fail(error, QStringLiteral("无法在收集文件夹中写文件"), errno);

    QElapsedTimer clock;
    clock.start();
    qint64 sent = 0;
    int writeErrno = 0;
    // The file is finished; a recording that grew since it was measured is
    // not the one the checks were made for.
    const ReadEnd end = readChunks(in.get(), size + 1, [this] { return cancelled(); }, [&](const char *data, ssize_t n) {
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.get(), data + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                writeErrno = errno;
                return false;
            }
            done += w;
        }
        sent += n;
        if (m_maxBytesPerSecond > 0) {
            const qint64 due = sent * 1000 / m_maxBytesPerSecond;
            if (due > clock.elapsed())
                QThread::msleep(quint64(due - clock.elapsed()));
        }
        return true;
    });
    switch (end) {
    case ReadEnd::Cancelled:
        *error = QStringLiteral("已取消");
        return false;
    case ReadEnd::ReadFailed:
        return fail(error, QStringLiteral("无法读取本地录音"), errno);
    case ReadEnd::Refused:
        return fail(error, QStringLiteral("写入收集文件夹失败"), writeErrno);
    case ReadEnd::Whole:
        break;
    }
    if (::fsync(out.get()) != 0)
        return fail(error, QStringLiteral("写入收集文件夹失败"), errno);
    if (out.close() != 0)
        return fail(error, QStringLiteral("写入收集文件夹失败"), errno);
    return true;
}

bool FolderTarget::rename(const QStringList &from, const QStringList &to, bool replace, bool *existed,
                          QString *error)
{
    *existed = false;
    Fd fromFolder = openFolder(from.mid(0, from.size() - 1), false, error);
    if (!fromFolder.valid())
        return false;
    Fd toFolder = openFolder(to.mid(0, to.size() - 1), false, error);
    if (!toFolder.valid())
        return false;
    const QByteArray a = encoded(from.last());
    const QByteArray b = encoded(to.last());
    if (replace) {
        // A link under the final name is replaced as a name; rename never
        // writes through it.
        if (::renameat(fromFolder.get(), a.constData(), toFolder.get(), b.constData()) != 0) {
            if (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)
                return refuse(error, QStringLiteral("收集文件夹中的 ") + shown(to) + QStringLiteral(" 不是普通文件"));
            return fail(error, QStringLiteral("无法改名"), errno);
        }
    } else if (::renameat2(fromFolder.get(), a.constData(), toFolder.get(), b.constData(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) {
            *existed = true;
            *error = QStringLiteral("收集文件夹中已有同名文件");
            return false;
        }
        if (errno != EINVAL && errno != ENOSYS)
            return fail(error, QStringLiteral("无法改名"), errno);
        // A hard link never replaces an existing name, also on file systems
        // without renameat2's no-replace flag.
        if (::linkat(fromFolder.get(), a.constData(), toFolder.get(), b.constData(), 0) != 0) {
            *existed = errno == EEXIST;
            if (*existed) {
                *error = QStringLiteral("收集文件夹中已有同名文件");
                return false;
            }
            return fail(error, QStringLiteral("无法改名"), errno);
        }
        ::unlinkat(fromFolder.get(), a.constData(), 0);
    }
    // Some network file systems refuse to sync a folder; the rename itself
    // is then all they offer.
    if (::fsync(toFolder.get()) != 0 && errno != EINVAL && errno != EROFS)
        return fail(error, QStringLiteral("无法同步收集文件夹"), errno);
    return true;
}

bool FolderTarget::digest(const QStringList &path, qint64 expectedSize, QByteArray *sha256, qint64 *size,
                          bool *exists, QString *error, const Copy &copy)
{
    Fd folder = openFolder(path.mid(0, path.size() - 1), false, error);
    if (!folder.valid())
        return false;
    qint64 onDisk = 0;
    Fd in = Delivery::openRegular(folder.get(), path.last(), &onDisk);
    if (!in.valid()) {
        const int e = errno;
        if (e == ENOENT) {
            *exists = false;
            return true;
        }
        if (e == ELOOP)
            return refuse(error, QStringLiteral("收集文件夹中的 ") + shown(path) + QStringLiteral(" 是符号链接，不读回"));
        if (e == EISDIR || e == EINVAL)
            return refuse(error, QStringLiteral("收集文件夹中的 ") + shown(path) + QStringLiteral(" 不是普通文件"));
        return fail(error, QStringLiteral("无法读回收集文件夹中的文件"), e);
    }
    *exists = true;
    // Read back what the share holds, not what this machine still caches.
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_DONTNEED);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 total = 0;
    // Past the bound the size already tells it is not the file expected.
    qint64 limit = expectedSize >= 0 ? expectedSize + 1 : std::numeric_limits<qint64>::max();
    if (m_bounds.maxBytes >= 0)
        limit = std::min(limit, m_bounds.maxBytes + 1);
    const ReadEnd end = readChunks(in.get(), limit, [this] { return cancelled(); }, [&](const char *data, ssize_t n) {
        hash.addData(QByteArrayView(data, n));
        if (copy)
            copy(data, n);
        total += n;
        return true;
    });
    if (end == ReadEnd::Cancelled) {
        *error = QStringLiteral("已取消");
        return false;
    }
    if (end == ReadEnd::ReadFailed)
        return fail(error, QStringLiteral("无法读回收集文件夹中的文件"), errno);
    *sha256 = hash.result();
    *size = total;
    return true;
}

bool FolderTarget::read(const QStringList &path, QByteArray *data, QString *error)
{
    const QString name = shown(path);
    Fd folder = openFolder(path.mid(0, path.size() - 1), false, error);
    if (!folder.valid())
        return false;
    qint64 size = 0;
    Fd in = Delivery::openRegular(folder.get(), path.last(), &size);
    if (!in.valid()) {
        if (errno == ELOOP || errno == EISDIR || errno == EINVAL)
            return refuse(error, QStringLiteral("无法读取 ") + name + QStringLiteral("：不是普通文件"));
        return fail(error, QStringLiteral("无法读取 ") + name, errno);
    }
    // Manifests are small; a huge file of that name is no manifest.
    const qint64 limit =
        m_bounds.maxBytes >= 0 ? std::min(m_bounds.maxBytes, Delivery::kMaxManifestBytes) : Delivery::kMaxManifestBytes;
    const QString tooLarge = QStringLiteral("文件比预期的大：") + name;
    if (size > limit)
        return refuse(error, tooLarge);
    data->clear();
    const ReadEnd end = readChunks(in.get(), limit + 1, [this] { return cancelled(); }, [&](const char *bytes, ssize_t n) {
        data->append(bytes, n);
        return data->size() <= limit;
    });
    if (end == ReadEnd::Refused || data->size() > limit)
        return refuse(error, tooLarge);
    if (end != ReadEnd::Whole)
        return fail(error, QStringLiteral("无法读取 ") + name, end == ReadEnd::Cancelled ? ECANCELED : errno);
    return true;
}

bool FolderTarget::list(QList<QStringList> *files, QString *error)
{
    if (!QFileInfo(m_root).isDir()) {
        *error = QStringLiteral("收集文件夹不存在：") + m_root;
        return false;
    }
    // Links are neither followed nor listed; FIFOs and devices are no files
    // of a collection (QDir::System is left out).
    QDirIterator it(m_root, QDir::Files | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDirIterator::Subdirectories);
    const QDir root(m_root);
    m_listedTimes.clear();
    while (it.hasNext()) {
        const QString relative = root.relativeFilePath(it.next());
        m_listedTimes.insert(relative, it.fileInfo().lastModified());
        files->append(relative.split(QLatin1Char('/')));
    }
    return true;
}

void FolderTarget::remove(const QStringList &path)
{
    QString ignored;
    Fd folder = openFolder(path.mid(0, path.size() - 1), false, &ignored);
    // Only a file of the kind this station writes: a link or a FIFO someone
    // planted stays for a person to see.
    if (folder.valid() && kindOf(folder.get(), path.last()) == S_IFREG)
        ::unlinkat(folder.get(), encoded(path.last()).constData(), 0);
}
