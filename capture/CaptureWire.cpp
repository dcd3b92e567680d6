#include "capture/CaptureWire.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace Platform::CaptureWire {
namespace {

struct Header
{
    uint32_t type;
    uint32_t length;
};

bool readAll(int fd, void *out, size_t length)
{
    char *at = static_cast<char *>(out);
    while (length > 0) {
        const ssize_t n = ::read(fd, at, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        length -= size_t(n);
    }
    return true;
}

// Waits until the socket has something to read. A thread asleep in read()
// on a socket is also woken whenever the peer reads what this end sent (the
// socket has room to send again), which on the capture process's socket is
// every read of the sound: some 25 needless wake-ups a second, each a
// context switch for both processes. poll() for input alone sleeps through
// those.
bool waitReadable(int fd)
{
    if (fd < 0) // poll() would wait forever on it
        return false;
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, -1);
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

} // namespace

bool send(int fd, Type type, const void *payload, size_t length)
{
    if (length > kMaxPayload)
        return false;
    Header header{uint32_t(type), uint32_t(length)};
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void *>(payload), length}};
    iovec *next = parts;
    int count = length > 0 ? 2 : 1;
    while (count > 0) {
        const ssize_t n = ::writev(fd, next, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        size_t written = size_t(n);
        while (count > 0 && written >= next->iov_len) {
            written -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + written;
            next->iov_len -= written;
        }
    }
    return true;
}

bool send(int fd, Type type, const QByteArray &payload)
{
    return send(fd, type, payload.constData(), size_t(payload.size()));
}

bool receive(int fd, Type &type, QByteArray &payload)
{
    Header header{};
    if (!waitReadable(fd) || !readAll(fd, &header, sizeof header) || header.length > kMaxPayload)
        return false;
    type = Type(header.type);
    payload.resize(qsizetype(header.length));
    return readAll(fd, payload.data(), header.length);
}

Writer &Writer::u32(uint32_t value)
{
    m_bytes.append(reinterpret_cast<const char *>(&value), sizeof value);
    return *this;
}

Writer &Writer::u64(uint64_t value)
{
    m_bytes.append(reinterpret_cast<const char *>(&value), sizeof value);
    return *this;
}

Writer &Writer::text(const QString &value)
{
    const QByteArray utf8 = value.toUtf8();
    u32(uint32_t(utf8.size()));
    m_bytes.append(utf8);
    return *this;
}

bool Reader::take(void *out, size_t length)
{
    if (!m_ok || m_bytes.size() - m_at < qsizetype(length)) {
        m_ok = false;
        return false;
    }
    std::memcpy(out, m_bytes.constData() + m_at, length);
    m_at += qsizetype(length);
    return true;
}

uint32_t Reader::u32()
{
    uint32_t value = 0;
    take(&value, sizeof value);
    return value;
}

uint64_t Reader::u64()
{
    uint64_t value = 0;
    take(&value, sizeof value);
    return value;
}

QString Reader::text()
{
    const uint32_t length = u32();
    if (!m_ok || m_bytes.size() - m_at < qsizetype(length)) {
        m_ok = false;
        return {};
    }
    const QString value = QString::fromUtf8(m_bytes.constData() + m_at, qsizetype(length));
    m_at += qsizetype(length);
    return value;
}

} // namespace Platform::CaptureWire
