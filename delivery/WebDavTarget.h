#pragma once

// A WebDAV collection (Apache mod_dav, Nextcloud and alike) through libcurl:
// PUT, MOVE, MKCOL, GET and PROPFIND below one base URL. HTTPS uses the
// system's certificates and curl's default checks, which are never relaxed.
// Credentials come from the settings or a netrc file and go to curl only.

#include "delivery/DeliveryTarget.h"

#include <QUrl>

class WebDavTarget : public DeliveryTarget
{
public:
    WebDavTarget(const QUrl &base, const CollectionTarget &credentials, qint64 maxBytesPerSecond);
    ~WebDavTarget() override;

    bool makeFolders(const QStringList &folder, QString *error) override;
    bool upload(const QString &localFile, const QStringList &path, QString *error) override;
    bool rename(const QStringList &from, const QStringList &to, bool replace, bool *existed, QString *error) override;
    bool digest(const QStringList &path, qint64 expectedSize, QByteArray *sha256, qint64 *size, bool *exists,
                QString *error, const Copy &copy = {}) override;
    bool read(const QStringList &path, QByteArray *data, QString *error) override;
    bool list(QList<QStringList> *files, QString *error) override;
    void remove(const QStringList &path) override;

    struct Request;

    // How long a transfer may take: a fixed allowance plus its size at the
    // slowest rate still called working, and how long the rate may stay
    // below a floor before the transfer counts as stalled. A server that
    // trickles or never ends is given up on within these bounds.
    struct Limits
    {
        int baseSeconds = 60;
        qint64 minBytesPerSecond = 16 * 1024;
        qint64 lowSpeedBytesPerSecond = 1024;
        int lowSpeedSeconds = 30;
    };
    static Limits limits();
    // Tests: shorter bounds for every target made afterwards.
    static void setLimits(const Limits &limits);

private:
    QByteArray url(const QStringList &path, bool folder = false) const;
    long perform(Request &request, QString *error);
    bool listFolder(const QStringList &folder, QList<QStringList> *files, int depth, QString *error);

    QByteArray m_base; // scheme://host[:port]/path/ with each segment percent-encoded, no user info
    QByteArray m_user;
    QByteArray m_password;
    QByteArray m_netrc;
    qint64 m_maxBytesPerSecond = 0;
    Limits m_limits;
    int m_listRequests = 0;
    void *m_curl = nullptr; // CURL *, kept between requests
};
