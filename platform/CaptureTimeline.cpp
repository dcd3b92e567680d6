/*
 * Works out how many bytes should have come by the clock, subtracts the sound that came and the
 * silence already handed out, and returns the rest as silence to insert. start and stop add up the
 * running time, check opens and extends a gap, and soundCame closes it. The caller must insert
 * what is returned, since it counts as filled at once.
 */
#include "platform/CaptureTimeline.h"

namespace Platform {

namespace GapCause {
QString stalled()
{
    return QStringLiteral("录音设备没有送来声音");
}
QString suspended()
{
    return QStringLiteral("录音设备被挂起");
}
QString serverOverflow()
{
    return QStringLiteral("程序停顿太久，声音服务器的缓存已满");
}
QString hole()
{
    return QStringLiteral("声音服务器送来的录音数据有空缺");
}
QString serverLost()
{
    return QStringLiteral("与声音服务器的连接中断");
}
QString sourceLost()
{
    return QStringLiteral("录音设备不可用");
}
QString captureRestarted()
{
    return QStringLiteral("录音进程意外退出，已重新启动");
}
QString captureHung()
{
    return QStringLiteral("录音进程没有响应，已重新启动");
}

QString programFull()
{
    return QStringLiteral("程序的录音缓存已满，声音无处存放");
}
} // namespace GapCause

CaptureTimeline::CaptureTimeline(uint32_t bytesPerSecond, uint32_t blockAlign)
    : m_bytesPerSecond(bytesPerSecond), m_blockAlign(blockAlign ? blockAlign : 1)
{
}

void CaptureTimeline::start(int64_t nowNs)
{
    if (m_running)
        return;
    m_running = true;
    m_startedNs = nowNs;
}

void CaptureTimeline::stop(int64_t nowNs)
{
    if (!m_running)
        return;
    m_running = false;
    m_ranNs += nowNs - m_startedNs;
}

uint64_t CaptureTimeline::expectedBytes(int64_t nowNs) const
{
    const int64_t ns = m_ranNs + (m_running ? nowNs - m_startedNs : 0);
    if (ns <= 0)
        return 0;
    // In microseconds first, so that the product stays far below 2^64 for
    // recordings of years.
    const uint64_t frames = uint64_t(ns) / 1000 * (m_bytesPerSecond / m_blockAlign) / 1'000'000;
    // Rounded down to whole frames: 100 µs at 32000 bytes/s in 2-byte frames is 1.6 frames, which
    // gives 2 bytes.
    return frames * m_blockAlign;
}

uint64_t CaptureTimeline::missing(int64_t nowNs, uint64_t have) const
{
    const uint64_t expected = expectedBytes(nowNs);
    const uint64_t accounted = have + m_filled;
    return expected > accounted ? (expected - accounted) / m_blockAlign * m_blockAlign : 0;
}

uint64_t CaptureTimeline::check(int64_t nowNs, uint64_t have)
{
    if (!m_running)
        return 0;
    const uint64_t bytes = missing(nowNs, have);
    const uint64_t threshold = uint64_t(kThresholdNs / 1000) * m_bytesPerSecond / 1'000'000;
    // At 32000 bytes/s the threshold is 16000 bytes. With 10000 there after 1 s, 22000 are missing
    // and a gap opens; at 1.1 s the next 3200 are returned although they are below it.
    if (!m_gapOpen && bytes <= threshold)
        return 0;
    m_gapOpen = true;
    m_filled += bytes;
    return bytes;
}

uint64_t CaptureTimeline::soundCame(int64_t nowNs, uint64_t have)
{
    if (!m_gapOpen)
        return 0;
    m_gapOpen = false;
    // After a stop the gap closes without a tail.
    const uint64_t bytes = m_running ? missing(nowNs, have) : 0;
    m_filled += bytes;
    return bytes;
}

} // namespace Platform
