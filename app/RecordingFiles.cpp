/*
 * Builds recording names and the path of the fixed copy by string and path work; only
 * copyToFixedPath touches the disk. It takes both folder and target from the same helpers that
 * callers can use, so the paths agree.
 */
#include "app/RecordingFiles.h"

#include "platform/Shell.h"

#include <QDir>
#include <QFileInfo>

namespace RecordingFiles {

namespace {

bool breaksFileName(QChar c)
{
    return c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control;
}

} // namespace

QString safeNamePart(const QString &typed)
{
    QString part = typed;
    // Replaces one for one, so the length stays: "12/3" becomes "12_3".
    for (QChar &c : part)
        if (breaksFileName(c))
            c = QLatin1Char('_');
    return part;
}

QString recordingName(const QString &folder, const QDateTime &start, const QString &number, const QString &name)
{
    // Plain concatenation: without its closing separator the folder's last part would run into the
    // timestamp.
    return folder + start.toString(QStringLiteral("yyMMddHHmmss")) + QLatin1Char('_') + safeNamePart(number) +
           QLatin1Char('_') + safeNamePart(name);
}

QString fixedCopyFolder(const QString &recordingFolder)
{
    return QDir::cleanPath(QDir(recordingFolder).absoluteFilePath(QStringLiteral("mymp3")));
}

QString fixedCopyPath(const QString &recordingFolder)
{
    return QDir(fixedCopyFolder(recordingFolder)).filePath(QStringLiteral("mp3record.mp3"));
}

QString copyToFixedPath(const QString &recording, const QString &recordingFolder)
{
    const QString folder = fixedCopyFolder(recordingFolder);
    QString reason;
    if (!Platform::forceDirectories(folder, &reason))
        return QStringLiteral("无法创建文件夹 %1：%2").arg(QDir::toNativeSeparators(folder), reason);
    const QString target = fixedCopyPath(recordingFolder);
    // An empty path gets its own reason here, and the test below then short-circuits before
    // copyFile is called.
    if (recording.isEmpty())
        reason = QStringLiteral("没有录音文件");
    if (recording.isEmpty() || !Platform::copyFile(recording, target, &reason))
        return QStringLiteral("无法复制录音文件到 %1：%2").arg(QDir::toNativeSeparators(target), reason);
    return QString();
}

} // namespace RecordingFiles
