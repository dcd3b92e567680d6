#include "delivery/DeliveryRound.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace Delivery {

namespace {

struct Digest
{
    QByteArray sha256;
    qint64 size = 0;
};

bool localDigest(const QString &path, Digest *d, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("无法读取本地文件 %1：%2").arg(QFile(path).fileName(), file.errorString());
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file)) {
        *error = QStringLiteral("无法读取本地文件：%1").arg(file.errorString());
        return false;
    }
    d->sha256 = hash.result();
    d->size = file.size();
    return true;
}

// Puts one file under its final name on the target and reads it back. A
// final name that already holds the same bytes counts as done (a retry after
// a crash between rename and bookkeeping); one that holds other bytes is only
// replaced when mayReplace says it is this station's own earlier attempt.
bool place(DeliveryTarget &target, const QString &localFile, const Digest &local, const QStringList &finalPath,
           bool mayReplace, bool *placed, QString *error)
{
    QByteArray sha;
    qint64 size = 0;
    bool exists = false;
    if (!target.digest(finalPath, &sha, &size, &exists, error))
        return false;
    if (exists && sha == local.sha256) {
        *placed = true;
        return true;
    }
    if (exists && !mayReplace) {
        *error = QStringLiteral("服务器上已有同名但内容不同的文件，未覆盖");
        return false;
    }
    QStringList temporary = finalPath;
    temporary.last() = temporaryName(finalPath.last());
    if (!target.upload(localFile, temporary, error)) {
        target.remove(temporary);
        return false;
    }
    bool existed = false;
    if (!target.rename(temporary, finalPath, mayReplace, &existed, error)) {
        target.remove(temporary);
        return false;
    }
    *placed = true;
    if (!target.digest(finalPath, &sha, &size, &exists, error))
        return false;
    if (!exists || sha != local.sha256 || size != local.size) {
        *error = QStringLiteral("读回的文件与本地文件不一致");
        return false;
    }
    return true;
}

} // namespace

QStringList targetFolder(const DeliveryJob &job, const QString &station)
{
    return {safeSegment(job.day), safeSegment(station)};
}

DeliveryJob deliverJob(DeliveryTarget &target, const DeliveryQueue &queue, const QString &station, DeliveryJob job)
{
    ++job.attempts;
    const QString recording = queue.recordingPath(job);
    const QString manifestPath = recording + QStringLiteral(".json");
    auto failed = [&job](const QString &why) {
        job.lastError = why;
        return job;
    };

    if (!QFile::exists(recording)) {
        job.state = QStringLiteral("lost");
        job.finished = QDateTime::currentDateTime();
        return failed(QStringLiteral("本地录音文件不存在"));
    }
    // The manifest names the checksum the examiner will trust; while it still
    // says "recording" the file is not finished.
    QByteArray expected;
    const bool hasManifest = QFile::exists(manifestPath);
    if (hasManifest) {
        QFile file(manifestPath);
        if (!file.open(QIODevice::ReadOnly))
            return failed(QStringLiteral("无法读取录音清单：%1").arg(file.errorString()));
        const QJsonObject manifest = QJsonDocument::fromJson(file.read(16 * 1024 * 1024)).object();
        if (manifest.value(QStringLiteral("state")).toString() != QLatin1String("complete"))
            return failed(QStringLiteral("录音清单尚未完成"));
        expected = QByteArray::fromHex(manifest.value(QStringLiteral("sha256")).toString().toLatin1());
    }

    QString error;
    Digest local;
    if (!localDigest(recording, &local, &error))
        return failed(error);
    const QStringList folder = targetFolder(job, station);
    if (!target.makeFolders(folder, &error))
        return failed(error);

    bool placed = job.placed;
    const bool ok = place(target, recording, local, folder + QStringList{safeSegment(job.file)}, job.placed, &placed,
                          &error);
    job.placed = placed;
    if (!ok)
        return failed(error);
    if (hasManifest) {
        Digest manifest;
        if (!localDigest(manifestPath, &manifest, &error))
            return failed(error);
        bool manifestPlaced = false;
        if (!place(target, manifestPath, manifest, folder + QStringList{safeSegment(job.file + QStringLiteral(".json"))},
                   true, &manifestPlaced, &error))
            return failed(error);
    }

    job.finished = QDateTime::currentDateTime();
    if (hasManifest && local.sha256 != expected) {
        // Delivered as it is, so nothing is lost; the roster shows the mismatch.
        job.state = QStringLiteral("mismatch");
        job.lastError = QStringLiteral("本地录音与录音清单的校验值不符");
    } else {
        job.state = QStringLiteral("verified");
        job.lastError.clear();
    }
    return job;
}

int deliverPending(DeliveryTarget &target, DeliveryQueue &queue, const QString &station,
                   const std::function<void(const DeliveryJob &)> &report)
{
    int remaining = 0;
    for (const DeliveryJob &pending : queue.pending()) {
        if (target.cancelled())
            return remaining + 1;
        DeliveryJob job = deliverJob(target, queue, station, pending);
        if (target.cancelled())
            return remaining + 1; // an interrupted attempt is no attempt
        QString error;
        if (!queue.save(job, &error) && job.lastError.isEmpty())
            job.lastError = error;
        if (job.pending())
            ++remaining;
        if (report)
            report(job);
    }
    return remaining;
}

} // namespace Delivery
