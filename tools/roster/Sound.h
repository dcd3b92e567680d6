#pragma once

// What the report shows of a recording's sound: its peaks, a short stretch
// at a time, and the long silences in it. Decoded with libmpg123; only the
// peaks and levels are kept, never the sound.

#include "tools/roster/Roster.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace Roster {

struct SoundProfile
{
    bool decoded = false;
    QString error;       // why it could not be decoded, in Chinese
    double seconds = 0;  // decoded length
    QList<float> peaks;  // per block of kBlockSeconds, 0..1 of full scale
    QList<float> levels; // the RMS of each block, 0..1 of full scale
    QList<Span> silences;
};

constexpr double kBlockSeconds = 0.05;

// Stretches whose level stays below thresholdDb (dBFS) for minSeconds or
// longer, from per-block RMS levels.
QList<Span> findSilences(const QList<float> &levels, double blockSeconds, double thresholdDb = -50.0,
                         double minSeconds = 3.0);

// The recording at path, decoded whole.
SoundProfile profileMp3(const QString &path);

// Decodes recordings on worker threads as they are handed in, so that
// whoever hands them in (the report, fetching the next recording) goes on
// meanwhile. Only paths wait in its queue, never sound.
class DecodePool
{
public:
    explicit DecodePool(int threads = 0); // 0: the number of cores
    ~DecodePool();                        // waits for the recordings handed in
    DecodePool(const DecodePool &) = delete;
    DecodePool &operator=(const DecodePool &) = delete;

    void add(const QString &path);
    // Every recording added, in the order added; the pool takes no more.
    QList<SoundProfile> finish();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// count columns across the recording, each the highest peak of its stretch.
QList<float> columns(const QList<float> &peaks, int count);

} // namespace Roster
