// The open recording file stays the program's own: a file deleted, renamed
// away, replaced, overwritten in place or left without its folder is written
// again under its name from what the program wrote.

#include "platform/Streams.h"

#include "platform/Errors.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Platform {

namespace {

// The head is compared at every look: a copy over the file starts there.
constexpr int64_t kHeadBytes = 4096;
// At most this much of what was written since the last look is compared.
constexpr int64_t kLookBack = int64_t(1) << 20;

bool readAt(int fd, char *buffer, int64_t count, int64_t at)
{
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, buffer + done, size_t(count - done), at + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

bool writeAt(int fd, const char *buffer, int64_t count, int64_t at, int *error)
{
    int64_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(fd, buffer + done, size_t(count - done), at + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += n;
    }
    return true;
}

// Copies [at, length) of one descriptor into another.
bool copyBytes(int from, int to, int64_t at, int64_t length, int *error)
{
    std::vector<char> buffer(size_t(1) << 16);
    while (at < length) {
        const int64_t n = std::min<int64_t>(int64_t(buffer.size()), length - at);
        if (!readAt(from, buffer.data(), n, at)) {
            *error = errno ? errno : EIO;
            return false;
        }
        if (!writeAt(to, buffer.data(), n, at, error))
            return false;
        at += n;
    }
    return true;
}

QString folderOf(const QString &fileName)
{
    return QFileInfo(fileName).absolutePath();
}

} // namespace

void TFileStream::openPrivateCopy()
{
    const QByteArray folder = QFile::encodeName(folderOf(m_fileName));
    m_copy = ::open(folder.constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (m_copy < 0) {
        // A file system without O_TMPFILE: a hidden name, gone at once.
        QByteArray temporary = folder + "/.oer-copy-XXXXXX";
        m_copy = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (m_copy >= 0)
            ::unlink(temporary.constData());
    }
    m_copyFrom = m_copy >= 0 ? INT64_MAX : 0;
}

void TFileStream::mirror(const void *buffer, int64_t at, int64_t count)
{
    if (m_copy < 0 || count <= 0)
        return;
    int error = 0;
    if (!writeAt(m_copy, static_cast<const char *>(buffer), count, at, &error))
        m_copyFrom = std::min(m_copyFrom, at);
}

// Bytes the copy did not take (its disk was full) are taken from the file,
// once the file is known to hold what was written.
bool TFileStream::catchUpCopy()
{
    if (m_copy < 0)
        return false;
    if (m_copyFrom >= m_end)
        return true;
    std::vector<char> buffer(size_t(1) << 16);
    for (int64_t at = m_copyFrom; at < m_end;) {
        const int64_t n = std::min<int64_t>(int64_t(buffer.size()), m_end - at);
        int error = 0;
        if (!readAt(m_fd, buffer.data(), n, at) || !writeAt(m_copy, buffer.data(), n, at, &error)) {
            m_copyFrom = at;
            return false;
        }
        at += n;
    }
    m_copyFrom = INT64_MAX;
    return true;
}

bool TFileStream::sameBytes(int64_t from, int64_t to) const
{
    std::vector<char> ours(size_t(1) << 16);
    std::vector<char> theirs(ours.size());
    for (int64_t at = from; at < to;) {
        const int64_t n = std::min<int64_t>(int64_t(ours.size()), to - at);
        if (!readAt(m_copy, ours.data(), n, at))
            return true; // nothing to compare with: the copy cannot tell
        if (!readAt(m_fd, theirs.data(), n, at) || std::memcmp(ours.data(), theirs.data(), size_t(n)) != 0)
            return false;
        at += n;
    }
    return true;
}

TStream::Keeping TFileStream::keeping()
{
    struct stat open
    {
    };
    struct stat named
    {
    };
    if (::fstat(m_fd, &open) != 0)
        return Keeping::Fine; // nothing to compare: assume the best, the writes will tell
    if (::stat(QFile::encodeName(m_fileName).constData(), &named) != 0) {
        if (errno == ENOENT && !QFileInfo(folderOf(m_fileName)).isDir())
            return Keeping::FolderGone;
        return Keeping::NameLost;
    }
    if (open.st_nlink == 0 || open.st_dev != named.st_dev || open.st_ino != named.st_ino)
        return Keeping::NameLost;
    if (open.st_size != m_end)
        return Keeping::ContentChanged;
    // Within what the copy holds: the head, and what came since the last look.
    const int64_t known = std::min(m_end, m_copyFrom);
    const int64_t head = std::min(kHeadBytes, known);
    const int64_t since = std::max({head, std::min(m_checkedTo, known), known - kLookBack});
    if (m_copy >= 0 && (!sameBytes(0, head) || !sameBytes(since, known)))
        return Keeping::ContentChanged;
    m_checkedTo = known;
    catchUpCopy();
    return Keeping::Fine;
}

bool TFileStream::restoreName()
{
    const QByteArray path = QFile::encodeName(m_fileName);
    // A folder that went away is made again: the recording belongs there.
    const QString folder = folderOf(m_fileName);
    if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
        setError(errno ? errno : ENOENT);
        return false;
    }
    QByteArray temporary = path + ".restore-XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        setError(errno);
        return false;
    }
    const auto giveUp = [&](int err) {
        setError(err);
        ::unlink(temporary.constData());
        ::close(fd);
        return false;
    };
    ::fchmod(fd, 0644);
    // What was written: from the private copy as far as it holds it; the
    // rest from the open file, still readable through its descriptor when
    // it was deleted.
    const int64_t fromCopy = m_copy >= 0 ? std::min(m_copyFrom, m_end) : 0;
    int error = 0;
    if (!copyBytes(m_copy, fd, 0, fromCopy, &error) || !copyBytes(m_fd, fd, fromCopy, m_end, &error))
        return giveUp(error);
    if (::fdatasync(fd) != 0)
        return giveUp(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(temporary.constData(), path.constData()) != 0)
        return giveUp(errno);
    // The new name is made durable with its folder.
    const int dir = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    ::close(m_fd);
    m_fd = fd;
    m_checkedTo = m_end;
    catchUpCopy();
    return true;
}

bool TFileStream::writtenDigest(int64_t *size, QString *sha256) const
{
    if (m_copy < 0 || m_copyFrom < m_end)
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> buffer(size_t(1) << 20);
    for (int64_t at = 0; at < m_end;) {
        const int64_t n = std::min<int64_t>(int64_t(buffer.size()), m_end - at);
        if (!readAt(m_copy, buffer.data(), n, at))
            return false;
        hash.addData(QByteArrayView(buffer.data(), n));
        at += n;
    }
    *size = m_end;
    *sha256 = QString::fromLatin1(hash.result().toHex());
    return true;
}

} // namespace Platform
