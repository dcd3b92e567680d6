#pragma once

// A file descriptor that closes itself, and the ways delivery opens files it
// did not make: never through a symbolic link, never blocking on a FIFO or a
// device, regular files only.

#include <QString>
#include <unistd.h>

class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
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

namespace Delivery {

// Opens name in the folder dirFd for reading: a symbolic link fails with
// ELOOP, anything but a regular file (a folder, a FIFO, a device) with
// EISDIR or EINVAL, and the open itself never waits for a FIFO's writer.
// *size receives the file's size. dirFd AT_FDCWD takes name as a path.
Fd openRegular(int dirFd, const QString &name, qint64 *size);

} // namespace Delivery
