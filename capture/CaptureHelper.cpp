// Starting, ending and finding the capture program.

#include "capture/CaptureHelper.h"

#include "capture/CaptureProcess.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Starts the capture program on one end of a socket pair, waits for it or kills it, and finds its
// file on disk. A caller gets the path, spawns the program and from then on owns the process id
// and the socket in Child. To end it, the socket is closed first and the process then waited for,
// which also collects its wait status.
extern char **environ;

namespace Platform {
namespace CaptureHelper {

using namespace std::chrono_literals;

bool spawn(const QString &helper, Child &child, QString &reason)
{
    int ends[2];
    // Close-on-exec on both ends keeps them out of other programs this process starts; the
    // duplicate made as descriptor 3 does not carry the flag.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) {
        reason = QStringLiteral("Cannot start the capture process: %1").arg(qt_error_string(errno));
        return false;
    }
    // The process gets its end as descriptor 3 and nothing else of ours.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the order added: the duplicate must exist before everything from 4 up is
    // closed, the original of that end included.
    posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    const QByteArray path = QFile::encodeName(helper);
    const QByteArray parent = QByteArray::number(qint64(::getpid()));
    char *argv[] = {const_cast<char *>(path.constData()), const_cast<char *>(parent.constData()), nullptr};
    const int spawned = ::posix_spawn(&child.pid, path.constData(), &actions, nullptr, argv, environ);
    // With our copy of the child's end closed as well, reading our end reports end of file once
    // the child is gone; an open copy would hide that.
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        child = {};
        // posix_spawn returns its error number instead of setting errno.
        reason = QStringLiteral("Cannot start the capture process %1: %2").arg(helper, qt_error_string(spawned));
        return false;
    }
    child.socket = ends[0];
    return true;
}

// Takes the raw wait status, not an exit code: 9 reads as killed by signal 9, 256 as exit status
// 1.
QString exitText(int status)
{
    if (WIFSIGNALED(status))
        return QStringLiteral("killed by signal %1").arg(WTERMSIG(status));
    if (WIFEXITED(status))
        return QStringLiteral("exit status %1").arg(WEXITSTATUS(status));
    return QStringLiteral("ended");
}

int reap(pid_t pid)
{
    int status = 0;
    // A signal may interrupt the wait, which is then repeated. The check on pid matters because
    // waitpid takes -1 as any child; without a valid pid the status stays 0.
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

void endProcess(pid_t pid)
{
    // For kill, -1 would mean every process we may signal, and 0 our own process group.
    if (pid <= 0)
        return;
    const auto giveUp = std::chrono::steady_clock::now() + kExit;
    int status = 0;
    // 0 means still running. The process id (now collected) or an error, such as a child already
    // collected elsewhere, ends the loop.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= giveUp) {
            ::kill(pid, SIGKILL);
            // A killed process stays a zombie until it is waited for.
            reap(pid);
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
}

} // namespace CaptureHelper

namespace {

bool executable(const QString &path)
{
    const QFileInfo info(path);
    // Directories carry the execute bit too, so it must also be a file.
    return info.isFile() && info.isExecutable();
}

} // namespace

QString captureHelperPath()
{
    // The search runs once, on the first call; its result, even an empty one, holds for the life
    // of the process, and so the message below appears at most once.
    static const QString found = [] {
        const QString name = QStringLiteral(OER_CAPTURE_HELPER_NAME);
        const QString dir = QCoreApplication::applicationDirPath();
        // Installed: <prefix>/bin/program and <prefix>/libexec/<package>/helper.
        // Built: beside the program, or in the build tree for the tests.
        const QString candidates[] = {
            dir + QStringLiteral("/../libexec/" OER_PACKAGE_NAME "/") + name,
            dir + QLatin1Char('/') + name,
            QStringLiteral(OER_CAPTURE_HELPER_BUILT),
        };
        // The first match wins, so an installed helper goes before one beside the program. Without
        // a program directory the relative candidates would start at the root, and none is tried.
        for (const QString &path : candidates)
            if (!dir.isEmpty() && executable(path))
                return QFileInfo(path).canonicalFilePath();
        std::fprintf(stderr,
                     "%s: no capture process (%s) found; sound is captured inside the program, "
                     "which cannot keep sound while the program is held for long\n",
                     qPrintable(QCoreApplication::applicationName()), qPrintable(name));
        return QString();
    }();
    return found;
}

} // namespace Platform
