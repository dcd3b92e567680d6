/*
 * Desktop and file-system helpers that report failure by returning false, with an optional reason
 * text. Two globals, the open hook and the program folder, replace the real desktop handler and
 * the real executable folder while they are set; neither is guarded by a lock. The folder and copy
 * functions share no state.
 */
#include "platform/Shell.h"

#include "platform/Errors.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QUrl>
#include <cerrno>
#include <sys/stat.h>

namespace Platform {

namespace {
std::function<bool(const QString &)> g_openHook;
QString g_programFolder;
} // namespace

bool shellOpen(const QString &path)
{
    // While a hook is set its result is returned and the desktop is never asked; an empty function
    // restores normal opening.
    if (g_openHook)
        return g_openHook(path);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void setShellOpenHook(std::function<bool(const QString &)> hook)
{
    g_openHook = std::move(hook);
}

bool forceDirectories(const QString &path, QString *reason)
{
    // A relative path is taken from the current directory. Cleaning removes doubled and trailing
    // slashes, so no part below comes out empty. The search starts at 1 to skip the root slash:
    // "/a/b" is handled as "/a", then "/a/b".
    const QString clean = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    // Each missing part in turn, so that the reason names the real obstacle.
    qsizetype from = 1;
    for (;;) {
        const qsizetype slash = clean.indexOf(QLatin1Char('/'), from);
        const QString part = slash < 0 ? clean : clean.left(slash);
        const QByteArray native = QFile::encodeName(part);
        struct stat st;
        if (::stat(native.constData(), &st) != 0) {
            // EEXIST is passed over because another process may create the folder between the stat
            // and the mkdir.
            if (::mkdir(native.constData(), 0777) != 0 && errno != EEXIST) {
                if (reason)
                    *reason = systemReason(errno);
                return false;
            }
        } else if (!S_ISDIR(st.st_mode)) {
            if (reason)
                *reason = systemReason(ENOTDIR);
            return false;
        }
        if (slash < 0)
            return true;
        from = slash + 1;
    }
}

bool copyFile(const QString &from, const QString &to, QString *reason)
{
    auto failed = [reason](const QString &why) {
        if (reason)
            *reason = why;
        return false;
    };
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        return failed(source.errorString());
    // Written beside the target and renamed over it, so a failed copy never
    // leaves a half-written file where the old copy stood.
    QSaveFile target(to);
    // Returning before commit discards the temporary file and leaves the target as it was.
    if (!target.open(QIODevice::WriteOnly))
        return failed(target.errorString());
    char buffer[1 << 16];
    for (;;) {
        const qint64 n = source.read(buffer, sizeof buffer);
        if (n < 0)
            return failed(source.errorString());
        if (n == 0)
            break;
        if (target.write(buffer, n) != n)
            return failed(target.errorString());
    }
    if (!target.commit())
        return failed(target.errorString());
    return true;
}

QString programFolder()
{
    if (!g_programFolder.isEmpty())
        return g_programFolder;
    QString dir = QCoreApplication::applicationDirPath();
    // The root folder already ends in a slash, so a second one is not added.
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir;
}

void setProgramFolder(const QString &folderWithSeparator)
{
    g_programFolder = folderWithSeparator;
}

} // namespace Platform
