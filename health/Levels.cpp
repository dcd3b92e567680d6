/*
 * Turns raw PCM into peak and RMS figures in dBFS and drives the motion of a meter bar.
 * SoundLevels::feed cuts incoming pieces at frame boundaries and adds them to a running LevelSums;
 * take hands that sum over and starts an empty one, and levels converts it to decibels. One mutex
 * covers the format, the sums and the leftover bytes. LevelBar takes no lock and reads no clock:
 * it works from the times its caller passes in.
 */
#include "health/Levels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace Health {

double toDb(double linear)
{
    // Written as a negation so that NaN lands on the floor too, along with zero and negative
    // values. An input of 0.5 gives about -6.02.
    if (!(linear > 0.0))
        return kFloorDb;
    return std::max(kFloorDb, 20.0 * std::log10(linear));
}

void LevelSums::add(const void *data, size_t count, const Platform::WAVEFORMATEX &format)
{
    if (!data || format.nChannels == 0 || format.nBlockAlign == 0)
        return;
    const auto *raw = static_cast<const unsigned char *>(data);
    double top = 0.0;
    double squares = 0.0;
    size_t n = 0;
    if (format.wBitsPerSample == 16) {
        n = count / 2;
        int maxAbs = 0;
        for (size_t i = 0; i < n; ++i) {
            int16_t s;
            std::memcpy(&s, raw + 2 * i, 2);
            const int v = s;
            maxAbs = std::max(maxAbs, v < 0 ? -v : v);
            squares += double(v) * v;
        }
        // A sample of -32768 gives exactly 1.0, while 32767 stays just below it.
        top = maxAbs / 32768.0;
        squares /= 32768.0 * 32768.0;
    } else if (format.wBitsPerSample == 8) {
        n = count;
        int maxAbs = 0;
        for (size_t i = 0; i < n; ++i) {
            const int v = int(raw[i]) - 128;
            maxAbs = std::max(maxAbs, v < 0 ? -v : v);
            squares += double(v) * v;
        }
        top = maxAbs / 128.0;
        squares /= 128.0 * 128.0;
    } else {
        return;
    }
    peak = std::max(peak, top);
    sumSquares += squares;
    samples += n;
    // Integer division drops an incomplete frame: 5 samples in stereo add 2 frames to the time.
    frames += n / format.nChannels;
    bytes += count;
}

Levels LevelSums::levels(uint32_t samplesPerSec) const
{
    Levels l;
    l.peakDb = toDb(peak);
    l.rmsDb = samples ? toDb(std::sqrt(sumSquares / double(samples))) : kFloorDb;
    l.seconds = samplesPerSec ? double(frames) / samplesPerSec : 0.0;
    return l;
}

Levels measure(const void *data, size_t count, const Platform::WAVEFORMATEX &format)
{
    LevelSums sums;
    sums.add(data, count, format);
    return sums.levels(format.nSamplesPerSec);
}

void SoundLevels::setFormat(const Platform::WAVEFORMATEX &format)
{
    std::lock_guard lock(m_mutex);
    m_format = format;
    // Sums and leftover bytes of the old format would be misread under the new one.
    m_sums = LevelSums();
    m_partialSize = 0;
}

void SoundLevels::feed(const void *data, size_t count)
{
    std::lock_guard lock(m_mutex);
    m_lastPiece = std::chrono::steady_clock::now();
    const size_t frame = m_format.nBlockAlign;
    if (frame == 0 || frame > sizeof m_partial)
        return;
    // Pieces need not end on a frame: the rest waits for the next piece.
    const auto *bytes = static_cast<const unsigned char *>(data);
    // With 4-byte frames, 3 bytes held and 6 arriving, 1 byte completes the held frame, 4 are
    // added directly and 1 is kept for next time.
    if (m_partialSize > 0) {
        const size_t take = std::min(count, frame - m_partialSize);
        std::memcpy(m_partial + m_partialSize, bytes, take);
        m_partialSize += take;
        bytes += take;
        count -= take;
        if (m_partialSize < frame)
            return;
        m_sums.add(m_partial, frame, m_format);
        m_partialSize = 0;
    }
    const size_t whole = count - count % frame;
    m_sums.add(bytes, whole, m_format);
    m_partialSize = count - whole;
    std::memcpy(m_partial, bytes + whole, m_partialSize);
}

LevelSums SoundLevels::take(Platform::WAVEFORMATEX *format)
{
    std::lock_guard lock(m_mutex);
    if (format)
        *format = m_format;
    LevelSums sums = std::exchange(m_sums, LevelSums());
    // If no bytes were summed, lastPieceAgoMs stays 0, even when a piece too short for a frame has
    // come.
    if (sums.bytes > 0)
        sums.lastPieceAgoMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_lastPiece)
                .count();
    return sums;
}

void LevelBar::reset()
{
    *this = LevelBar();
}

void LevelBar::update(qint64 nowMs, double peakDb)
{
    const double dt = m_started ? std::max<qint64>(0, nowMs - m_lastMs) / 1000.0 : 0.0;
    m_started = true;
    m_lastMs = std::max(m_lastMs, nowMs);
    // The fall is about 11.8 dB a second: a bar at -10 reaches -20 after 850 ms without sound.
    const double fallen = std::max(kFloorDb, m_barDb - kFallDbPerSecond * dt);
    m_barDb = std::max(fallen, peakDb);

    // Past its time the mark rides on the falling bar until a new peak
    // reaches it.
    if (peakDb >= m_holdDb) {
        m_holdDb = peakDb;
        m_holdSinceMs = nowMs;
    } else if (nowMs - m_holdSinceMs >= kHoldMs) {
        m_holdDb = m_barDb;
    }
    if (peakDb >= kClipDb) {
        m_clipped = true;
        m_clipSinceMs = nowMs;
    } else if (m_clipped && nowMs - m_clipSinceMs >= kHoldMs) {
        m_clipped = false;
    }
}

} // namespace Health
