#include "platform/Shell.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QUrl>

namespace Platform {

namespace {
std::function<bool(const QString &)> g_openHook;
QString g_programFolder;
} // namespace

bool shellOpen(const QString &path)
{
    if (g_openHook)
        return g_openHook(path);
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void setShellOpenHook(std::function<bool(const QString &)> hook)
{
    g_openHook = std::move(hook);
}

bool forceDirectories(const QString &path)
{
    return QDir().mkpath(path);
}

bool copyFile(const QString &from, const QString &to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        return false;
    // Written beside the target and renamed over it, so a failed copy never
    // leaves a half-written file where the old copy stood.
    QSaveFile target(to);
    if (!target.open(QIODevice::WriteOnly))
        return false;
    char buffer[1 << 16];
    for (;;) {
        const qint64 n = source.read(buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (target.write(buffer, n) != n)
            return false;
    }
    return target.commit();
}

QString programFolder()
{
    if (!g_programFolder.isEmpty())
        return g_programFolder;
    QString dir = QCoreApplication::applicationDirPath();
    if (!dir.endsWith(QLatin1Char('/')))
        dir += QLatin1Char('/');
    return dir;
}

void setProgramFolder(const QString &folderWithSeparator)
{
    g_programFolder = folderWithSeparator;
}

} // namespace Platform
