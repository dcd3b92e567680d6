#pragma once

// The MP3 encoder binding: one encoder stream per process, fed with PCM from a
// stream or from memory. GUI thread only; nothing here is locked.

#include "encoder/BladeEnc.h"

#include <cstddef>
#include <cstdint>

namespace Platform {
class TStream;
}

enum LMODE : uint8_t { STEREO, JSTEREO, DUALCHANNEL, MONO };
enum LBITRATE : uint8_t { b32, b48, b64, b96, b128, b160, b192, b224, b256, b320 };
enum LMAXBITRATE : uint8_t { m160, m192, m224, m256, m320 };
enum lQUALITY : uint8_t { NORMAL, LOW, HIGH, VOICE };
enum LVBRQUALITY : uint8_t { v0, v1, v2, v3, v4, v5, v6, v7, v8, v9 };

constexpr uint32_t kBitRates[] = {32, 48, 64, 96, 128, 160, 192, 224, 256, 320};
constexpr uint32_t kMaxBitRates[] = {160, 192, 224, 256, 320};

namespace Lame_Enc {

// The module state. Zero at program start; one stream at a time.
struct ModuleState
{
    uint32_t samplesPerChunk = 0;
    uint32_t maximumOutput = 0;
    uint32_t chunkBytes = 0;
    uint32_t blockAlign = 0;
    // 8-bit capture is widened to 16-bit before it reaches the encoder.
    uint32_t bitsPerSample = 16;
    BE_CONFIG config{};
    HBE_STREAM stream = 0;
    uint8_t *pcmBuffer = nullptr;
    uint8_t *mp3Buffer = nullptr;
    uint32_t mp3BufferSize = 0;
    // Scratch for widening 8-bit PCM; grows once to the largest block seen.
    int16_t *wideBuffer = nullptr;
    uint32_t wideBufferValues = 0;
    uint32_t lastEncoded = 0;
    uint32_t flushed = 0;
    // What the last DeInitMp3StreamTo stored of the flushed bytes.
    int64_t flushWritten = 0;
    // Whether beInitStream gave a stream that has not been closed yet.
    bool streamOpen = false;
};

// Tests: replace the allocator of the staging buffers (null restores it). An
// allocator that returns null makes the allocation fail.
void setAllocator(void *(*allocate)(size_t bytes));

ModuleState &state();

// Result of the guarded routines when a failure was caught inside.
constexpr int kFailure = 9;

int InitMp3Stream();
int EncodeMp3Stream(Platform::TStream &in, Platform::TStream &out);
int EncodeMp3Buffer(const void *block, int32_t length, Platform::TStream &out);
void EncodeMp3Block(const void *&data, int32_t &count);
int DeInitMp3Stream();
int DeInitMp3StreamTo(Platform::TStream &out);

} // namespace Lame_Enc
