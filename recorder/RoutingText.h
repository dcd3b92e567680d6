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
