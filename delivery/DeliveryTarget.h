#pragma once

// A place that collects recordings: a folder (a mounted share) or a WebDAV
// server. Paths on the target are lists of segments below its root; each
// segment is one folder or file name that the caller has already made safe
// (see Delivery::safeSegment), so nothing from outside can leave the root.
// A target is used by one thread at a time; cancel() may be called from any
// thread and makes a running transfer fail soon.

#include "station/CollectionTarget.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>

class DeliveryTarget
{
public:
    virtual ~DeliveryTarget() = default;

    // Every failure returns false and puts the reason in Chinese into *error;
    // the reason never holds a password.

    // Creates the folder and its missing parents below the root.
    virtual bool makeFolders(const QStringList &folder, QString *error) = 0;
    // Writes the local file to path, replacing what is there. Not atomic:
    // only ever called with a temporary name.
    virtual bool upload(const QString &localFile, const QStringList &path, QString *error) = 0;
    // Renames from to to in one step. With replace false an existing file at
    // to is kept, and the call fails with *existed set.
    virtual bool rename(const QStringList &from, const QStringList &to, bool replace, bool *existed,
                        QString *error) = 0;
    // Each stretch of bytes digest() reads, in order, as it reads it: a
    // reader that keeps the file (the roster's report) keeps exactly the
    // bytes hashed, without reading them twice.
    using Copy = std::function<void(const char *data, qint64 size)>;
    // Reads the file back and gives its SHA-256 and size; *exists is false
    // (and the call succeeds) when there is no such file. Reading stops one
    // byte past expectedSize (when not negative): a longer file shows as that
    // long and no more. copy, when given, sees every byte hashed.
    virtual bool digest(const QStringList &path, qint64 expectedSize, QByteArray *sha256, qint64 *size, bool *exists,
                        QString *error, const Copy &copy = {}) = 0;
    // Reads a small file (a manifest) whole; one larger than a manifest can
    // be is refused.
    virtual bool read(const QStringList &path, QByteArray *data, QString *error) = 0;
    // Every file below the root, recursively, hidden ones left out.
    virtual bool list(QList<QStringList> *files, QString *error) = 0;
    // When a file the last list() gave was last written on the target (for a
    // delivered recording: when it arrived); invalid where the target did
    // not say.
    QDateTime listedTime(const QStringList &path) const { return m_listedTimes.value(path.join(QLatin1Char('/'))); }
    // Best effort: a leftover temporary file.
    virtual void remove(const QStringList &path) = 0;

    void cancel() { m_cancelled.store(true); }
    bool cancelled() const { return m_cancelled.load(); }

    // What kind of failure the last failing call met: one that may pass by
    // itself (a network down, a full disk), one that needs a person (a wrong
    // password, a refusal, a link or a stray file on the share), or one that
    // no retry can mend (a name the target cannot hold).
    enum class Failure { Transient, NeedsPerson, Permanent };
    Failure failure() const { return m_failure; }
    void clearFailure() { m_failure = Failure::Transient; }

    // What the target may make a reader read, for a reader that trusts it less
    // than the station that wrote it (the roster, against a server that may
    // lie). digest() stops after maxBytes (its size then tells it went past)
    // and read() fails past it; a request that has not ended after timeoutMs
    // fails; list() goes at most maxDepth folders below the root, makes at
    // most maxRequests requests and gives at most maxFiles files.
    struct ReadBounds
    {
        qint64 maxBytes = -1; // -1: no bound
        qint64 timeoutMs = 0; // 0: none
        int maxDepth = 8;
        int maxRequests = 0; // 0: no bound
        int maxFiles = 0;    // 0: no bound
    };
    void setReadBounds(const ReadBounds &bounds) { m_bounds = bounds; }
    const ReadBounds &readBounds() const { return m_bounds; }

protected:
    std::atomic_bool m_cancelled{false};
    ReadBounds m_bounds;
    QHash<QString, QDateTime> m_listedTimes; // "/"-joined path: its time, filled by list()
    Failure m_failure = Failure::Transient;
};

namespace Delivery {

// A target for the settings; null with *error set when the target is neither
// an absolute folder nor an http(s) URL. maxBytesPerSecond 0 means no limit.
std::unique_ptr<DeliveryTarget> makeTarget(const CollectionTarget &target, qint64 maxBytesPerSecond,
                                           QString *error);

// One path segment made from outside text: separators, control characters
// and a leading dot become "_", so the segment names one entry inside its
// folder and is never hidden, "." or ".."; empty text becomes "_".
QString safeSegment(const QString &text);

// The temporary name a file travels under before its rename: hidden, of one
// short fixed length whatever the final name (so it fits wherever the final
// name fits), and the same for the same file, so a retry after a crash
// replaces the leftover.
QString temporaryName(const QString &finalName);

// Chinese words for an errno value met while writing to a folder.
QString systemErrorText(int errnoValue);

// The longest manifest any target hands back; a larger file under that name
// is no manifest.
constexpr qint64 kMaxManifestBytes = 4 * 1024 * 1024;

} // namespace Delivery
