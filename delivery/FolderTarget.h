#pragma once

// A collection folder, usually a mounted network share (SMB, NFS), that
// others can write to as well. Every step below the root goes through folder
// file descriptors, one level at a time, and never through a symbolic link:
// whatever someone plants on the share, nothing is written or read outside
// it. Writes go through plain POSIX calls so that each step is synced: the
// temporary file before its rename, the folder after it.

#include "delivery/DeliveryTarget.h"
#include "delivery/Fd.h"

class FolderTarget : public DeliveryTarget
{
public:
    FolderTarget(QString root, qint64 maxBytesPerSecond);

    bool makeFolders(const QStringList &folder, QString *error) override;
    bool upload(const QString &localFile, const QStringList &path, QString *error) override;
    bool rename(const QStringList &from, const QStringList &to, bool replace, bool *existed, QString *error) override;
    bool digest(const QStringList &path, qint64 expectedSize, QByteArray *sha256, qint64 *size, bool *exists,
                QString *error, const Copy &copy = {}) override;
    bool read(const QStringList &path, QByteArray *data, QString *error) override;
    bool list(QList<QStringList> *files, QString *error) override;
    void remove(const QStringList &path) override;

private:
    // The folder below the root, opened level by level without following a
    // link; with create, missing levels are made on the way.
    Fd openFolder(const QStringList &folder, bool create, QString *error);
    bool fail(QString *error, const QString &what, int errnoValue);
    bool refuse(QString *error, const QString &text);

    QString m_root;
    qint64 m_maxBytesPerSecond = 0;
};
