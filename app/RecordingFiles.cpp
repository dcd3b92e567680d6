#include "app/RecordingFiles.h"

#include "platform/Errors.h"
#include "platform/Shell.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStorageInfo>
#include <cerrno>
#include <sys/stat.h>

namespace RecordingFiles {

namespace {

bool breaksFileName(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control;
}

// Why the folder could not be made: the system's answer for the first part
// of the path that is missing, or what stands in its place.
QString folderFailureReason(const QString &folder)
{
    QString missing = QDir::cleanPath(folder);
    for (QString parent = QFileInfo(missing).path(); !QFileInfo::exists(parent) && parent != missing;
         parent = QFileInfo(missing).path())
        missing = parent;
    const QFileInfo blocker(missing);
    if (blocker.exists() && !blocker.isDir())
        return QStringLiteral("%1 已是一个文件").arg(QDir::toNativeSeparators(missing));
    const QFileInfo parent(blocker.path());
    if (parent.exists() && !parent.isDir())
        return QStringLiteral("%1 不是文件夹").arg(QDir::toNativeSeparators(parent.filePath()));
    if (::mkdir(QFile::encodeName(missing).constData(), 0777) != 0)
        return Platform::systemReason(errno);
    ::rmdir(QFile::encodeName(missing).constData());
    return QStringLiteral("原因不明");
}

// Why the copy failed, found by repeating its steps one at a time.
QString copyFailureReason(const QString &from, const QString &to)
{
    if (from.isEmpty())
        return QStringLiteral("没有录音文件");
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        return source.errorString();
    QSaveFile target(to);
    if (!target.open(QIODevice::WriteOnly))
        return target.errorString();
    target.cancelWriting();
    const QStorageInfo volume(QFileInfo(to).absolutePath());
    if (volume.isValid() && volume.bytesAvailable() < source.size())
        return QStringLiteral("磁盘空间不足");
    return QStringLiteral("写入失败");
}

} // namespace

QString safeNamePart(const QString &typed)
{
    QString part = typed;
    for (QChar &c : part)
        if (breaksFileName(c))
            c = QLatin1Char('_');
    return part;
}

QString recordingName(const QString &folder, const QDateTime &start, const QString &number, const QString &name)
{
    return folder + start.toString(QStringLiteral("yyMMddHHmmss")) + QLatin1Char('_') + safeNamePart(number) +
           QLatin1Char('_') + safeNamePart(name);
}

QString fixedCopyFolder(const QString &programFolder)
{
    return QDir::cleanPath(QDir(programFolder).absoluteFilePath(QStringLiteral("mymp3")));
}

QString fixedCopyPath(const QString &programFolder)
{
    return QDir(fixedCopyFolder(programFolder)).filePath(QStringLiteral("mp3record.mp3"));
}

QString copyToFixedPath(const QString &recording, const QString &programFolder)
{
    const QString folder = fixedCopyFolder(programFolder);
    if (!Platform::forceDirectories(folder))
        return QStringLiteral("无法创建文件夹 %1：%2")
            .arg(QDir::toNativeSeparators(folder), folderFailureReason(folder));
    const QString target = fixedCopyPath(programFolder);
    if (recording.isEmpty() || !Platform::copyFile(recording, target))
        return QStringLiteral("无法复制录音文件到 %1：%2")
            .arg(QDir::toNativeSeparators(target), copyFailureReason(recording, target));
    return QString();
}

} // namespace RecordingFiles
