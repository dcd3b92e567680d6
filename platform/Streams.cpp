/*
 * Memory and file streams that each keep their own position, plus the conversion of errno values
 * to text. A file stream holds an exclusive lock on its file from construction on and passes what
 * it writes to a second, private copy. Failing to open or resize the file throws, whereas reads,
 * writes and flushes store the error and return a short count or false.
 */
#include "platform/Streams.h"

#include "platform/Errors.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

QString systemReason(int errnoValue)
{
    return QString::fromLocal8Bit(std::strerror(errnoValue));
}

bool TStream::fileSystemReadOnly() const
{
    return lastErrorCode() == EROFS;
}

void TFileStream::setError(int code)
{
    m_lastCode = code;
    m_lastError = systemReason(code);
}

// Growth reads back as zeros, and a position beyond the new end is pulled back to it.
void TMemoryStream::setSize(int64_t newSize)
{
    const int64_t old = m_data.size();
    m_data.resize(qsizetype(newSize));
    if (newSize > old)
        std::memset(m_data.data() + old, 0, size_t(newSize - old));
    if (m_position > newSize)
        m_position = newSize;
}

int64_t TMemoryStream::read(void *buffer, int64_t count)
{
    // The position may lie past the end; reading there yields 0 bytes.
    if (count <= 0 || m_position >= m_data.size())
        return 0;
    const int64_t n = std::min<int64_t>(count, m_data.size() - m_position);
    std::memcpy(buffer, m_data.constData() + m_position, size_t(n));
    m_position += n;
    return n;
}

int64_t TMemoryStream::write(const void *buffer, int64_t count)
{
    if (count <= 0)
        return 0;
    // With 4 bytes held and the position at 10, writing 3 bytes resizes to 13, zeroes bytes 4 to 9
    // and copies into 10 to 12.
    const int64_t end = m_position + count;
    if (end > m_data.size()) {
        // Only a gap before the position needs zeros; the rest is written now.
        const int64_t old = m_data.size();
        m_data.resize(qsizetype(end));
        if (m_position > old)
            std::memset(m_data.data() + old, 0, size_t(m_position - old));
    }
    std::memcpy(m_data.data() + m_position, buffer, size_t(count));
    m_position = end;
    return count;
}

TFileStream::TFileStream(const QString &fileName) : m_fileName(fileName)
{
    const QByteArray path = QFile::encodeName(fileName);
    // Emptied only once the lock is ours: a refused second opener must not
    // cut the file that another stream is still writing.
    m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    int err = errno;
    if (m_fd >= 0 && (::flock(m_fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(m_fd, 0) != 0)) {
        // Taken before close, which could overwrite errno. When open itself failed, the value
        // saved above is kept.
        err = errno;
        ::close(m_fd);
        m_fd = -1;
    }
    if (m_fd < 0) {
        // A lock refused means a recording of this program holds the file,
        // not a busy device.
        const QString reason = err == EWOULDBLOCK ? QString::fromLatin1(kHeldByAnotherRecorder) : systemReason(err);
        throw Error(QStringLiteral("Cannot create file \"%1\". %2").arg(fileName, reason));
    }
    openPrivateCopy();
}

TFileStream::~TFileStream()
{
    // Closing the descriptor also gives up the lock on the file.
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_copy >= 0)
        ::close(m_copy);
}

int64_t TFileStream::size() const
{
    struct stat st;
    if (::fstat(m_fd, &st) != 0)
        return 0;
    return st.st_size;
}

void TFileStream::setSize(int64_t newSize)
{
    if (::ftruncate(m_fd, newSize) != 0)
        throw Error(QStringLiteral("Cannot set the size of \"%1\". %2").arg(m_fileName, systemReason(errno)));
    m_end = newSize;
    // Shrinking lowers this mark to the new size; growing leaves it alone.
    m_checkedTo = std::min(m_checkedTo, newSize);
    // If the private copy cannot be resized too, m_copyFrom is lowered to the new size at most,
    // and the call still succeeds because the main file was resized.
    if (m_copy >= 0 && ::ftruncate(m_copy, newSize) != 0)
        m_copyFrom = std::min(m_copyFrom, newSize);
    if (m_position > newSize)
        m_position = newSize;
}

int64_t TFileStream::read(void *buffer, int64_t count)
{
    int64_t done = 0;
    while (done < count) {
        // pread takes an explicit offset, so the descriptor's own offset plays no part and
        // m_position alone decides where reading happens.
        const ssize_t n = ::pread(m_fd, static_cast<char *>(buffer) + done, size_t(count - done), m_position + done);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file and a real error both end the loop; only the error is stored. Bytes read
        // before it are still returned.
        if (n <= 0) {
            if (n < 0)
                setError(errno);
            break;
        }
        done += n;
    }
    m_position += done;
    return done;
}

int64_t TFileStream::write(const void *buffer, int64_t count)
{
    int64_t done = 0;
    while (done < count) {
        const ssize_t n =
            ::pwrite(m_fd, static_cast<const char *>(buffer) + done, size_t(count - done), m_position + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that accepts nothing without failing sets no errno, so it is recorded as a
            // full disk.
            setError(n < 0 ? errno : ENOSPC);
            break;
        }
        done += n;
    }
    // Only the bytes that reached the file are mirrored, and at the old position, so this must
    // come before m_position moves.
    mirror(buffer, m_position, done);
    m_position += done;
    // Rewriting earlier bytes must not shorten the end: with m_end at 100, writing 20 bytes at 10
    // moves the position to 30 and leaves m_end at 100.
    m_end = std::max(m_end, m_position);
    return done;
}

bool TFileStream::flushToDisk()
{
    // fdatasync covers the main file only, not the private copy.
    if (::fdatasync(m_fd) == 0)
        return true;
    setError(errno);
    return false;
}

} // namespace Platform
