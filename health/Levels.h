#pragma once

// Level maths of the live meter: peak and RMS of PCM in dBFS, an accumulator
// that the capture thread feeds and the GUI drains, and the bar's dynamics
// (fall-back, peak hold, clip mark). No widgets here.

#include "platform/WaveIn.h"

#include <QtGlobal>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Health {

// What a level of exactly nothing reads: below the smallest non-zero 16-bit
// sample (-90.3 dBFS), so digital silence is told from the quietest sound.
constexpr double kFloorDb = -100.0;
// At or above this a sample counts as clipped.
constexpr double kClipDb = -1.0;
// The bar falls back by this much per second once the sound drops.
constexpr double kFallDbPerSecond = 20.0 / 1.7;
constexpr qint64 kHoldMs = 2000;

// 20·log10(linear), never below kFloorDb. linear is 1.0 at full scale.
double toDb(double linear);

// Peak and RMS of some PCM, in dBFS; seconds is how much sound it held.
struct Levels
{
    double peakDb = kFloorDb;
    double rmsDb = kFloorDb;
    double seconds = 0.0;
};

// Sums that add up across pieces of PCM. Samples of every channel count
// alike: the loudest channel sets the peak.
struct LevelSums
{
    double peak = 0.0; // linear, 0..1
    double sumSquares = 0.0;
    uint64_t samples = 0;
    uint64_t frames = 0;
    uint64_t bytes = 0;
    // How long before the take the last piece came (steady clock), so the
    // alarm can place the end of the sound where it was, not where the next
    // frame read it. Set by SoundLevels::take.
    qint64 lastPieceAgoMs = 0;

    // Adds whole samples of data in format (8-bit unsigned or 16-bit signed
    // little-endian PCM); a trailing partial sample is ignored.
    void add(const void *data, size_t count, const Platform::WAVEFORMATEX &format);
    Levels levels(uint32_t samplesPerSec) const;
};

Levels measure(const void *data, size_t count, const Platform::WAVEFORMATEX &format);

// Collects the levels of the sound the recording gets. feed() is called on
// the capture thread with the device's mutex held, so it only adds up; the
// GUI takes what has come since its last look. Thread-safe.
class SoundLevels
{
public:
    void setFormat(const Platform::WAVEFORMATEX &format);
    void feed(const void *data, size_t count);
    // What arrived since the last take, and the format it came in.
    LevelSums take(Platform::WAVEFORMATEX *format = nullptr);

private:
    mutable std::mutex m_mutex;
    Platform::WAVEFORMATEX m_format;
    LevelSums m_sums;
    std::chrono::steady_clock::time_point m_lastPiece;
    unsigned char m_partial[8] = {};
    size_t m_partialSize = 0;
};

// The bar as the eye sees it: jumps up at once, falls back at
// kFallDbPerSecond, a hold mark at the highest peak of the last kHoldMs and a
// clip mark lit for kHoldMs after a peak at or above kClipDb. Times in ms on
// any clock that only moves forward (a step back counts as no time). GUI
// thread only.
class LevelBar
{
public:
    void update(qint64 nowMs, double peakDb);
    // Lets the bar fall as time passes with no sound at all.
    void idle(qint64 nowMs) { update(nowMs, kFloorDb); }
    void reset();

    double barDb() const { return m_barDb; }
    double holdDb() const { return m_holdDb; }
    bool clipped() const { return m_clipped; }

private:
    double m_barDb = kFloorDb;
    double m_holdDb = kFloorDb;
    bool m_clipped = false;
    qint64 m_lastMs = 0;
    qint64 m_holdSinceMs = 0;
    qint64 m_clipSinceMs = 0;
    bool m_started = false;
};

} // namespace Health
