// A manifest that its own folder will not take at the stop (the folder's
// file system went read-only) is held in the program's state folder, so
// that the next start puts it in place instead of calling the recording a
// crash. The state folder is the user's own: $XDG_STATE_HOME, by default
// ~/.local/state, then oral-exam-recorder/held-manifests.

#include "station/Manifest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

namespace Manifest {

namespace {

const QString kManifestPath = QStringLiteral("manifestPath");
const QString kManifest = QStringLiteral("manifest");

QString heldPathFor(const QString &manifestPath)
{
    return heldFolder() + QLatin1Char('/') + QFileInfo(manifestPath).fileName();
}

bool sameRecording(const QJsonObject &a, const QJsonObject &b)
{
    for (const char *key : {"file", "startTime", "examNumber"})
        if (a.value(QLatin1String(key)) != b.value(QLatin1String(key)))
            return false;
    return true;
}

} // namespace

QString heldFolder()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (!QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return QDir::cleanPath(state + QStringLiteral("/oral-exam-recorder/held-manifests"));
}

bool holdAside(const QString &manifestPath, const QJsonObject &manifest, QString *reason)
{
    const QString folder = heldFolder();
    if (!QDir().mkpath(folder)) {
        if (reason)
            *reason = QStringLiteral("无法创建文件夹 %1").arg(QDir::toNativeSeparators(folder));
        return false;
    }
    const QJsonObject held{{kManifestPath, QFileInfo(manifestPath).absoluteFilePath()}, {kManifest, manifest}};
    return writeFileAtomically(heldPathFor(manifestPath), QJsonDocument(held).toJson(QJsonDocument::Indented), reason);
}

PutBack putBackHeld(const QString &manifestPath, const QJsonObject &onDisk, QString *reason)
{
    const QString heldPath = heldPathFor(manifestPath);
    if (!QFileInfo::exists(heldPath))
        return PutBack::NoneHeld;
    QByteArray bytes;
    if (!readRegularFile(heldPath, &bytes, reason))
        return PutBack::NoneHeld;
    const QJsonObject held = QJsonDocument::fromJson(bytes).object();
    const QJsonObject manifest = held.value(kManifest).toObject();
    // Only the manifest of this very recording, for this very place.
    if (held.value(kManifestPath).toString() != QFileInfo(manifestPath).absoluteFilePath() ||
        manifest.value(QStringLiteral("schema")).toString() != kSchema || !sameRecording(manifest, onDisk))
        return PutBack::NoneHeld;
    if (!write(manifestPath, manifest, reason))
        return PutBack::Failed;
    QFile::remove(heldPath);
    return PutBack::Done;
}

} // namespace Manifest
