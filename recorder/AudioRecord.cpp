// Construction, settings and the capture format.

#include "recorder/AudioRecord.h"

#include "platform/Errors.h"

namespace {
// Shared by all recorders in the process; while it is empty, createOutputFile falls back to a
// plain file stream.
TAudioRecord::FileStreamFactory g_fileStreamFactory;
}

// The format built here, FChannels and FMp3Mode must agree on stereo, because setRecChannels
// returns early when the mode is unchanged and would leave a mismatch in place.
TAudioRecord::TAudioRecord(QObject *owner)
{
    FHandle = std::make_unique<Platform::MessageWindow>([this](Platform::TMessage &m) { WndProc(m); }, owner);
    FHeaderList.clear();
    Ebs = std::make_unique<Platform::TMemoryStream>();
    FOutType = WAVBuffer;
    BuildWaveFormat(2, 16, 44100);
    FActive = kFalse;
    FWaveID = nullptr;
    FDataSize = 0;
    FRecBufferSize = 4;
    FChannels = 2;
    FMp3Mode = STEREO;
    FMp3BitRate = 128;
    FMp3MaxBitRate = 320;
    FMp3CRC = kTrue;
    FMp3VBRQuality = v4;
}

// Derives the block size first, since the byte rate is computed from it: 2 channels of 16 bits
// give 2 * 2 = 4 bytes per frame, and at 44100 Hz 176400 bytes per second.
void TAudioRecord::BuildWaveFormat(uint32_t channels, uint16_t bits, uint32_t rate)
{
    FFormat.wFormatTag = Platform::WAVE_FORMAT_PCM;
    FFormat.nChannels = uint16_t(channels);
    FFormat.nSamplesPerSec = rate;
    FFormat.wBitsPerSample = bits;
    FFormat.nBlockAlign = uint16_t(channels * (bits / 8));
    FFormat.nAvgBytesPerSec = uint32_t(FFormat.nBlockAlign) * rate;
    FFormat.cbSize = 0;
}

void TAudioRecord::setRecBufferSize(int32_t value)
{
    // Only the upper end is bounded; zero and negative values are stored as given.
    FRecBufferSize = value > 8 ? 8 : value;
}

void TAudioRecord::setEncBufferSize(int32_t value)
{
    FEncBufferSize = value > 5 ? 5 : value;
}

void TAudioRecord::setRecChannels(LMODE value)
{
    if (value == FMp3Mode)
        return;
    // Every mode except MONO records two channels. Depth and rate are read back from the present
    // format, so they survive the rebuild.
    FChannels = value == MONO ? 1 : 2;
    FMp3Mode = value;
    BuildWaveFormat(FChannels, kBitDepths[RecBitsperSample()], kSampleRates[RecSamplesPerSec()]);
}

// The table index is cast straight to the enum, so kSampleRates and TSamplesPerSec must keep the
// same order.
TSamplesPerSec TAudioRecord::RecSamplesPerSec() const
{
    for (int i = 0; i < int(std::size(kSampleRates)); ++i)
        if (kSampleRates[i] == FFormat.nSamplesPerSec)
            return TSamplesPerSec(i);
    return s8K; // the first member when the format holds no listed rate
}

void TAudioRecord::setRecSamplesPerSec(TSamplesPerSec value)
{
    if (value == RecSamplesPerSec())
        return;
    BuildWaveFormat(FChannels, kBitDepths[RecBitsperSample()], kSampleRates[value]);
}

TBitsperSample TAudioRecord::RecBitsperSample() const
{
    return FFormat.wBitsPerSample == 16 ? bs16Bit : bs8Bit;
}

void TAudioRecord::setRecBitsperSample(TBitsperSample value)
{
    if (value == RecBitsperSample())
        return;
    BuildWaveFormat(FChannels, kBitDepths[value], kSampleRates[RecSamplesPerSec()]);
}

// The field holds the rate from the table, not its index, so reading it back takes a search; a
// rate not listed reads as b32.
LBITRATE TAudioRecord::Mp3BitRate() const
{
    for (int i = 0; i < int(std::size(kBitRates)); ++i)
        if (kBitRates[i] == FMp3BitRate)
            return LBITRATE(i);
    return b32;
}

void TAudioRecord::setMp3BitRate(LBITRATE value)
{
    FMp3BitRate = kBitRates[value];
}

LMAXBITRATE TAudioRecord::Mp3MaxBitRate() const
{
    for (int i = 0; i < int(std::size(kMaxBitRates)); ++i)
        if (kMaxBitRates[i] == FMp3MaxBitRate)
            return LMAXBITRATE(i);
    return m160;
}

void TAudioRecord::setMp3MaxBitRate(LMAXBITRATE value)
{
    FMp3MaxBitRate = kMaxBitRates[value];
}

void TAudioRecord::setOutType(TOutType value)
{
    // Tested before FActive, so setting the same kind again during a recording does not throw.
    if (value == FOutType)
        return;
    if (FActive)
        throw Platform::Error(QStringLiteral("The output kind cannot change while recording."));
    FOutType = value;
}

void TAudioRecord::noteFailure(const QString &what, const QString &reason)
{
    const QString text = reason.isEmpty() ? what : QStringLiteral("%1: %2").arg(what, reason);
    if (FLastFailure.isEmpty())
        FLastFailure = text;
    // A failure that repeats with every block is told once.
    constexpr qsizetype kMostFailures = 100;
    // Past the limit, a new text is neither stored nor passed to the handler.
    if (FFailures.contains(text) || FFailures.size() >= kMostFailures)
        return;
    FFailures.append(text);
    if (FOnFailure)
        FOnFailure(text);
}

void TAudioRecord::noteGap(const TGap &gap)
{
    // A gap is reported with the other failures: when, how long, why.
    const auto clock = [](double seconds) {
        // Fractions are cut off and minutes are not folded into hours: 3725.9 seconds reads 62:05.
        const qint64 s = qint64(seconds);
        return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    };
    noteFailure(QStringLiteral("录音从 %1 起缺失 %2 秒，已用静音补齐")
                    .arg(clock(gap.start))
                    .arg(gap.length, 0, 'f', 1),
                gap.cause);
    // Appended even when noteFailure skipped the text as a repeat, so FGaps can hold more gaps
    // than FFailures has gap texts.
    FGaps.append(gap);
    if (FOnGap)
        FOnGap(gap);
}

// An empty factory restores the default file stream.
void TAudioRecord::setFileStreamFactory(FileStreamFactory factory)
{
    g_fileStreamFactory = std::move(factory);
}

std::unique_ptr<Platform::TStream> TAudioRecord::createOutputFile(const QString &path)
{
    if (g_fileStreamFactory)
        return g_fileStreamFactory(path);
    return std::make_unique<Platform::TFileStream>(path);
}
