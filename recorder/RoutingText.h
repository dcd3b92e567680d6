#pragma once

// Small texts and conversions shared by the output routing's files.

#include "platform/Streams.h"

#include <QString>
#include <cstdint>

namespace RoutingText {

// The low 32 bits of a stream length, as the data event carries it.
inline int32_t low32(int64_t length)
{
    return int32_t(uint32_t(uint64_t(length)));
}

// The system's reason when the stream knows it; otherwise the result code of
// the failing step, or, for a write that merely came up short, that fact.
inline QString reasonOf(const Platform::TStream &stream, int code)
{
    const QString reason = stream.lastErrorReason();
    if (!reason.isEmpty())
        return reason;
    return code ? QStringLiteral("code %1").arg(code) : QStringLiteral("short write");
}

// How the texts name a store that took no more bytes and took them again:
// a full disk, or a file system that went read-only.
struct StoreWords
{
    QString recovered;      // it takes bytes again
    QString neverRecovered; // it took none up to the end
    QString stillNot;       // at the stop
    QString willWrite;      // what waits is written once it takes bytes again
};

inline StoreWords storeWords(bool readOnly)
{
    if (readOnly)
        return {QStringLiteral("文件系统恢复可写"), QStringLiteral("文件系统一直是只读的"),
                QStringLiteral("文件系统仍是只读的"), QStringLiteral("文件系统恢复可写后自动补写")};
    return {QStringLiteral("磁盘恢复"), QStringLiteral("磁盘一直没有恢复"), QStringLiteral("磁盘仍然没有恢复"),
            QStringLiteral("磁盘恢复后自动补写")};
}

// Minutes and seconds from the start of the recording.
inline QString clockText(double seconds)
{
    const qint64 s = qint64(seconds < 0 ? 0 : seconds);
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// The bound of what waits in memory, as a person reads it.
inline QString boundText(int64_t bytes)
{
    return bytes >= (int64_t(1) << 20) ? QStringLiteral("%1 MiB").arg(bytes >> 20)
                                       : QStringLiteral("%1 KiB").arg(bytes >> 10);
}

} // namespace RoutingText
