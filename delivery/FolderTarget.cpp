#include "delivery/FolderTarget.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file descriptor that closes itself.
class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    // Closes now; the result matters on network file systems, where a
    // delayed write error may first show here.
    int close()
    {
        const int r = ::close(m_fd);
        m_fd = -1;
        return r;
    }

private:
    int m_fd;
};

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

bool fail(QString *error, const QString &what, int e)
{
    *error = QStringLiteral("%1：%2").arg(what, Delivery::systemErrorText(e));
    return false;
}

bool syncFolder(const QString &folder)
{
    Fd fd(::open(encoded(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    // Some network file systems refuse to sync a folder; the rename itself is
    // then all they offer.
    return ::fsync(fd.get()) == 0 || errno == EINVAL || errno == EROFS;
}

constexpr qint64 kChunk = 256 * 1024;

enum class ReadEnd { Whole, ReadFailed, Refused, Cancelled };

// Hands a file's bytes to take, a chunk at a time, to its end. Stops when a
// read fails (errno tells why), when take refuses a chunk, or when cancelled
// says so between chunks.
template <typename Cancelled, typename Take> ReadEnd readChunks(int fd, Cancelled cancelled, Take take)
{
    QByteArray buffer(kChunk, Qt::Uninitialized);
    for (;;) {
        if (cancelled())
            return ReadEnd::Cancelled;
        const ssize_t n = ::read(fd, buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ReadEnd::ReadFailed;
        if (n == 0)
            return ReadEnd::Whole;
        if (!take(buffer.constData(), n))
            return ReadEnd::Refused;
    }
}

} // namespace

FolderTarget::FolderTarget(QString root, qint64 maxBytesPerSecond)
    : m_root(std::move(root)), m_maxBytesPerSecond(maxBytesPerSecond)
{
}

QString FolderTarget::local(const QStringList &path) const
{
    return m_root + QLatin1Char('/') + path.join(QLatin1Char('/'));
}

bool FolderTarget::makeFolders(const QStringList &folder, QString *error)
{
    struct stat st {};
    if (::stat(encoded(m_root).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(error, QStringLiteral("无法访问收集文件夹"), errno ? errno : ENOTDIR);
    QString at = m_root;
    for (const QString &segment : folder) {
        at += QLatin1Char('/') + segment;
        if (::mkdir(encoded(at).constData(), 0755) != 0 && errno != EEXIST)
            return fail(error, QStringLiteral("无法在收集文件夹中建立文件夹"), errno);
    }
    return true;
}

bool FolderTarget::upload(const QString &localFile, const QStringList &path, QString *error)
{
    Fd in(::open(encoded(localFile).constData(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return fail(error, QStringLiteral("无法读取本地录音"), errno);
    const QString target = local(path);
    Fd out(::open(encoded(target).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (out.get() < 0)
        return fail(error, QStringLiteral("无法在收集文件夹中写文件"), errno);

    QElapsedTimer clock;
    clock.start();
    qint64 sent = 0;
    int writeErrno = 0;
    const ReadEnd end = readChunks(in.get(), [this] { return cancelled(); }, [&](const char *data, ssize_t n) {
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
    const QByteArray a = encoded(local(from));
    const QByteArray b = encoded(local(to));
    if (replace) {
        if (::rename(a.constData(), b.constData()) != 0)
            return fail(error, QStringLiteral("无法改名"), errno);
    } else {
        // A hard link never replaces an existing name, also on file systems
        // without renameat2's no-replace flag.
        if (::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) {
                *existed = true;
                *error = QStringLiteral("收集文件夹中已有同名文件");
                return false;
            }
            if (errno != EINVAL && errno != ENOSYS)
                return fail(error, QStringLiteral("无法改名"), errno);
            if (::link(a.constData(), b.constData()) != 0) {
                *existed = errno == EEXIST;
                return fail(error, QStringLiteral("无法改名"), errno);
            }
            ::unlink(a.constData());
        }
    }
    if (!syncFolder(QFileInfo(local(to)).path()))
        return fail(error, QStringLiteral("无法同步收集文件夹"), errno);
    return true;
}

bool FolderTarget::digest(const QStringList &path, QByteArray *sha256, qint64 *size, bool *exists, QString *error)
{
    Fd in(::open(encoded(local(path)).constData(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
        if (errno == ENOENT) {
            *exists = false;
            return true;
        }
        return fail(error, QStringLiteral("无法读回收集文件夹中的文件"), errno);
    }
    *exists = true;
    // Read back what the share holds, not what this machine still caches.
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_DONTNEED);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 total = 0;
    const qint64 limit = m_bounds.maxBytes;
    const ReadEnd end = readChunks(in.get(), [this] { return cancelled(); }, [&](const char *data, ssize_t n) {
        hash.addData(QByteArrayView(data, n));
        total += n;
        // Past the bound, the size already tells it is not the file expected.
        return limit < 0 || total <= limit;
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
    QFile file(local(path));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("无法读取 %1：%2").arg(path.join(QLatin1Char('/')), file.errorString());
        return false;
    }
    // Manifests are small; a huge file of that name is no manifest.
    const qint64 limit = m_bounds.maxBytes >= 0 ? m_bounds.maxBytes : 64 * 1024 * 1024;
    *data = file.read(limit + 1);
    if (data->size() > limit) {
        *error = QStringLiteral("文件比预期的大：%1").arg(path.join(QLatin1Char('/')));
        return false;
    }
    return true;
}

bool FolderTarget::list(QList<QStringList> *files, QString *error)
{
    if (!QFileInfo(m_root).isDir()) {
        *error = QStringLiteral("收集文件夹不存在：%1").arg(m_root);
        return false;
    }
    QDirIterator it(m_root, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    const QDir root(m_root);
    while (it.hasNext()) {
        const QString relative = root.relativeFilePath(it.next());
        files->append(relative.split(QLatin1Char('/')));
    }
    return true;
}

void FolderTarget::remove(const QStringList &path)
{
    ::unlink(encoded(local(path)).constData());
}
