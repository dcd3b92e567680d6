#pragma once

// What a stopped recording could not write yet (its disk was still full at
// the stop): the open file and the bytes still bound for it, in order. The
// program goes on trying while it runs; whatever never fits is cut back to
// the last whole frame when it gives up. A plain class of the GUI thread.

#include "platform/Streams.h"

#include <QString>
#include <memory>

class TLateWrite
{
public:
    TLateWrite(std::unique_ptr<Platform::TStream> file, std::unique_ptr<Platform::TPendingWrites> pending,
               double bytesPerSecond, QString path);
    TLateWrite(const TLateWrite &) = delete;
    TLateWrite &operator=(const TLateWrite &) = delete;

    // One more try: the file gets its name back if it lost it, then what
    // waits is written and synced. True when nothing waits any more.
    bool retry();
    bool done() const { return m_pending->pendingBytes() == 0; }
    // Seconds of sound still waiting.
    double pendingSeconds() const;
    // The program ends: what never fitted is left out, the file cut back to
    // its last whole frame. Returns the seconds lost.
    double abandon();
    // Size and SHA-256 of what was written, as written.
    bool writtenDigest(int64_t *size, QString *sha256) const { return m_file->writtenDigest(size, sha256); }
    const QString &path() const { return m_path; }
    QString lastErrorReason() const { return m_file->lastErrorReason(); }
    // The file system went read-only (rather than full).
    bool readOnly() const { return m_file->fileSystemReadOnly(); }

private:
    std::unique_ptr<Platform::TStream> m_file;
    std::unique_ptr<Platform::TPendingWrites> m_pending;
    double m_bytesPerSecond = 0;
    QString m_path;
};
