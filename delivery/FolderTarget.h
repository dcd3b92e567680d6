#pragma once

// A collection folder, usually a mounted network share (SMB, NFS). Writes go
// through plain POSIX calls so that each step is synced: the temporary file
// before its rename, the folder after it.

#include "delivery/DeliveryTarget.h"

class FolderTarget : public DeliveryTarget
{
public:
    FolderTarget(QString root, qint64 maxBytesPerSecond);

    bool makeFolders(const QStringList &folder, QString *error) override;
    bool upload(const QString &localFile, const QStringList &path, QString *error) override;
    bool rename(const QStringList &from, const QStringList &to, bool replace, bool *existed, QString *error) override;
    bool digest(const QStringList &path, QByteArray *sha256, qint64 *size, bool *exists, QString *error) override;
    bool read(const QStringList &path, QByteArray *data, QString *error) override;
    bool list(QList<QStringList> *files, QString *error) override;
    void remove(const QStringList &path) override;

private:
    QString local(const QStringList &path) const;

    QString m_root;
    qint64 m_maxBytesPerSecond = 0;
};
