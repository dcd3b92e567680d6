/*
 * Checks a recording against the size and SHA-256 in its manifest and turns the verdict into an
 * exit status. runCommand passes the path and both standard streams to verifyManifest, which reads
 * the manifest, locates the recording and measures it only once the manifest says it is complete.
 * An unusable manifest or command line is reported on err, every other outcome on out.
 */
#include "station/Verify.h"

#include "station/Manifest.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTextStream>
#include <cstdio>

namespace Verify {

Status verifyManifest(const QString &manifestPath, QTextStream &out, QTextStream &err)
{
    const QString shown = QDir::toNativeSeparators(manifestPath);
    QString reason;
    const std::optional<QJsonObject> manifest = Manifest::read(manifestPath, &reason);
    if (!manifest) {
        err << QStringLiteral("无法读取录音记录 %1：%2").arg(shown, reason) << Qt::endl;
        return Unusable;
    }
    const std::optional<QString> recording = Manifest::recordingOf(manifestPath, *manifest);
    if (!recording) {
        err << QStringLiteral("录音记录 %1 中的录音文件名无效").arg(shown) << Qt::endl;
        return Unusable;
    }
    const QString recordingShown = QDir::toNativeSeparators(*recording);
    if (manifest->value(QStringLiteral("state")).toString() != QLatin1String("complete")) {
        out << QStringLiteral("不一致：录音记录 %1 还没有完成（录音没有结束），无法校验").arg(shown) << Qt::endl;
        return Differs;
    }
    // A missing or non-integer size becomes -1, which no real file length equals, so such a
    // manifest ends in Differs.
    const qint64 expectedSize = manifest->value(QStringLiteral("size")).toInteger(-1);
    const QString expectedHash = manifest->value(QStringLiteral("sha256")).toString();
    qint64 size = 0;
    QString hash;
    // The manifest was usable, so an unreadable recording counts as Differs, not Unusable.
    if (!Manifest::measure(*recording, &size, &hash, &reason)) {
        out << QStringLiteral("不一致：无法读取录音文件 %1：%2").arg(recordingShown, reason) << Qt::endl;
        return Differs;
    }
    if (size != expectedSize || hash != expectedHash) {
        out << QStringLiteral("不一致：%1 与录音记录不符").arg(recordingShown) << Qt::endl
            << QStringLiteral("  记录：%1 字节，SHA-256 %2").arg(expectedSize).arg(expectedHash) << Qt::endl
            << QStringLiteral("  文件：%1 字节，SHA-256 %2").arg(size).arg(hash) << Qt::endl;
        return Differs;
    }
    // One arg call fills all three places at once, so a "%2" inside the file name stays as it is.
    out << QStringLiteral("一致：%1 与录音记录相符（%2 字节，SHA-256 %3）")
               .arg(recordingShown, QString::number(size), hash)
        << Qt::endl;
    return Matches;
}

int runCommand(int argc, char *argv[])
{
    QTextStream out(stdout);
    QTextStream err(stderr);
    // argv[1] is not examined here; only the count is.
    if (argc != 3) {
        err << QStringLiteral("用法：oral-exam-recorder --verify 录音文件.json") << Qt::endl;
        return Unusable;
    }
    return verifyManifest(QFile::decodeName(argv[2]), out, err);
}

} // namespace Verify
