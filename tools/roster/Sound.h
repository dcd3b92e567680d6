#pragma once

// What the report shows of a recording's sound: its peaks, a short stretch
// at a time, and the long silences in it. Decoded with libmpg123; only the
// peaks and levels are kept, never the sound.

#include "tools/roster/Roster.h"

#include <QList>
#include <QString>
#include <QStringList>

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

// Every file of paths, decoded over threads (0: the number of cores).
QList<SoundProfile> profileAll(const QStringList &paths, int threads = 0);

// count columns across the recording, each the highest peak of its stretch.
QList<float> columns(const QList<float> &peaks, int count);

} // namespace Roster
