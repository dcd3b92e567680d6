#include "delivery/Fd.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace Delivery {

Fd openRegular(int dirFd, const QString &name, qint64 *size)
{
    Fd fd(::openat(dirFd, QFile::encodeName(name).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid())
        return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        const int e = errno;
        fd.close();
        errno = e;
        return Fd();
    }
    if (!S_ISREG(st.st_mode)) {
        fd.close();
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return Fd();
    }
    // Reads of a regular file never block on O_NONBLOCK's account, but a
    // network file system may take the flag literally.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    *size = qint64(st.st_size);
    return fd;
}

} // namespace Delivery
