// The RIFF/WAVE header of the WAV file output. The header goes in before the
// first block with both lengths 0, and the lengths are filled in at close, so
// a file cut short by a crash still starts with a header that readers accept.

#include "recorder/AudioRecord.h"

#include "platform/Errors.h"

#include <array>
#include <cstring>

namespace {

constexpr int kHeaderBytes = 44;
constexpr int64_t kRiffLengthOffset = 4;
constexpr int64_t kDataLengthOffset = 40;

void putTag(uint8_t *p, const char (&tag)[5])
{
    std::memcpy(p, tag, 4);
}

void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

Platform::TStream &streamOf(Platform::TStream *Fs)
{
    if (!Fs)
        throw Platform::Error(QStringLiteral("No output file for the WAV header."));
    return *Fs;
}

// A length field holds the low 32 bits of its value.
void writeLength(Platform::TStream &fs, int64_t offset, int64_t value)
{
    uint8_t field[4];
    put32(field, uint32_t(uint64_t(value)));
    fs.seek(offset);
    fs.write(field, sizeof field);
}

} // namespace

int32_t TAudioRecord::InitWavFile(Platform::TStream *Fs)
{
    try {
        Platform::TStream &fs = streamOf(Fs);
        std::array<uint8_t, kHeaderBytes> h{};
        putTag(&h[0], "RIFF");
        put32(&h[4], 0);
        putTag(&h[8], "WAVE");
        putTag(&h[12], "fmt ");
        put32(&h[16], 16);
        put16(&h[20], Platform::WAVE_FORMAT_PCM);
        put16(&h[22], FFormat.nChannels);
        put32(&h[24], FFormat.nSamplesPerSec);
        put32(&h[28], FFormat.nAvgBytesPerSec);
        put16(&h[32], FFormat.nBlockAlign);
        put16(&h[34], FFormat.wBitsPerSample);
        putTag(&h[36], "data");
        put32(&h[40], 0);
        fs.write(h.data(), kHeaderBytes);
        return 0;
    } catch (...) {
        return 1;
    }
}

int32_t TAudioRecord::DeInitWavFile(Platform::TStream *Fs)
{
    try {
        Platform::TStream &fs = streamOf(Fs);
        const int64_t n = fs.size();
        writeLength(fs, kRiffLengthOffset, n - 8);
        writeLength(fs, kDataLengthOffset, fs.size() - kHeaderBytes);
        return 0;
    } catch (...) {
        return 1;
    }
}
