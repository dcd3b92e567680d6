#include "delivery/DeliveryRound.h"

#include "delivery/Fd.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Delivery {

namespace {

struct Digest
{
    QByteArray sha256;
    qint64 size = 0;
};

// Measures a local file: a regular file only, never through a link, read
// up to the size it had when opened. Returns 0 or the errno value of the
// failure.
int localDigest(const QString &path, Digest *d)
{
    qint64 size = 0;
    Fd fd = openRegular(AT_FDCWD, path, &size);
    if (!fd.valid())
        return errno;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(256 * 1024, Qt::Uninitialized);
    qint64 total = 0;
    while (total <= size) {
        const ssize_t n = ::read(fd.get(), buffer.data(), size_t(std::min<qint64>(buffer.size(), size + 1 - total)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer.constData(), n));
        total += n;
    }
    d->sha256 = hash.result();
    d->size = total;
    return 0;
}

QString localError(int e)
{
    if (e == ENOENT)
        return QStringLiteral("本地录音文件不存在");
    if (e == ELOOP || e == EISDIR || e == EINVAL)
        return QStringLiteral("本地录音不是普通文件（文件夹、链接或设备），不上传");
    return QStringLiteral("无法读取本地文件：") + systemErrorText(e);
}

// Puts one file under its final name on the target and reads it back. A
// final name that already holds the same bytes counts as done (a retry after
// a crash between rename and bookkeeping); one that holds other bytes is only
// replaced when mayReplace says it is this station's own earlier attempt.
bool place(DeliveryTarget &target, const QString &localFile, const Digest &local, const QStringList &finalPath,
           bool mayReplace, bool *placed, bool *clash, QString *error)
{
    QByteArray sha;
    qint64 size = 0;
    bool exists = false;
    if (!target.digest(finalPath, local.size, &sha, &size, &exists, error))
        return false;
    if (exists && sha == local.sha256 && size == local.size) {
        *placed = true;
        return true;
    }
    if (exists && !mayReplace) {
        // Another station of the same name, or someone else's file: a
        // person has to sort it out.
        *clash = true;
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
        *clash = existed;
        target.remove(temporary);
        return false;
    }
    *placed = true;
    if (!target.digest(finalPath, local.size, &sha, &size, &exists, error))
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
    job.stuck = false;
    target.clearFailure();
    const QString recording = queue.recordingPath(job);
    const QString manifestPath = recording + QStringLiteral(".json");
    auto failed = [&job, &target](const QString &why) {
        job.lastError = why;
        if (target.failure() == DeliveryTarget::Failure::Permanent) {
            job.state = QStringLiteral("failed");
            job.finished = QDateTime::currentDateTime();
        }
        job.stuck = target.failure() == DeliveryTarget::Failure::NeedsPerson;
        return job;
    };
    // Gone, or never a recording (a folder, a link, a FIFO under its name):
    // no retry changes that.
    auto lost = [&job](const QString &why) {
        job.state = QStringLiteral("lost");
        job.finished = QDateTime::currentDateTime();
        job.lastError = why;
        return job;
    };

    Digest local;
    if (const int e = localDigest(recording, &local))
        return e == ENOENT || e == ELOOP || e == EISDIR || e == EINVAL ? lost(localError(e)) : failed(localError(e));
    // The manifest names the checksum the examiner will trust; while it still
    // says "recording" the file is not finished.
    QByteArray expected;
    qint64 manifestSize = 0;
    Fd manifestFd = openRegular(AT_FDCWD, manifestPath, &manifestSize);
    const bool hasManifest = manifestFd.valid() || errno != ENOENT;
    if (hasManifest) {
        if (!manifestFd.valid() || manifestSize > kMaxManifestBytes)
            return failed(QStringLiteral("无法读取录音清单：") +
                          (manifestFd.valid() ? QStringLiteral("文件太大") : systemErrorText(errno)));
        QFile file;
        if (!file.open(manifestFd.get(), QIODevice::ReadOnly))
            return failed(QStringLiteral("无法读取录音清单：") + file.errorString());
        const QJsonObject manifest = QJsonDocument::fromJson(file.read(kMaxManifestBytes)).object();
        if (manifest.value(QStringLiteral("state")).toString() != QLatin1String("complete"))
            return failed(QStringLiteral("录音清单尚未完成"));
        expected = QByteArray::fromHex(manifest.value(QStringLiteral("sha256")).toString().toLatin1());
    }

    QString error;
    const QStringList folder = targetFolder(job, station);
    if (!target.makeFolders(folder, &error))
        return failed(error);

    bool placed = job.placed;
    bool clash = false;
    const bool ok = place(target, recording, local, folder + QStringList{safeSegment(job.file)}, job.placed, &placed,
                          &clash, &error);
    job.placed = placed;
    if (!ok) {
        failed(error);
        job.stuck = job.stuck || clash;
        return job;
    }
    if (hasManifest) {
        Digest manifest;
        if (const int e = localDigest(manifestPath, &manifest))
            return failed(QStringLiteral("无法读取录音清单：") + systemErrorText(e));
        bool manifestPlaced = false;
        if (!place(target, manifestPath, manifest, folder + QStringList{safeSegment(job.file + QStringLiteral(".json"))},
                   true, &manifestPlaced, &clash, &error))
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
