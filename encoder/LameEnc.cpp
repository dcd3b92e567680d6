#include "encoder/LameEnc.h"

#include "platform/Streams.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace Lame_Enc {

namespace {

void *(*g_allocate)(size_t) = nullptr;

struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

void *allocate(size_t bytes)
{
    void *p = g_allocate ? g_allocate(bytes) : std::malloc(bytes ? bytes : 1);
    if (!p)
        throw Failure("out of memory");
    return p;
}

void releaseBuffers(ModuleState &s)
{
    std::free(s.pcmBuffer);
    std::free(s.mp3Buffer);
    std::free(s.wideBuffer);
    s.pcmBuffer = nullptr;
    s.mp3Buffer = nullptr;
    s.wideBuffer = nullptr;
    s.wideBufferValues = 0;
    s.mp3BufferSize = 0;
}

// Widens 8-bit unsigned PCM to 16-bit signed in the module's scratch buffer.
const int16_t *widen(ModuleState &s, const uint8_t *bytes, uint32_t count)
{
    if (s.wideBufferValues < count) {
        std::free(s.wideBuffer);
        s.wideBuffer = nullptr;
        s.wideBufferValues = 0;
        s.wideBuffer = static_cast<int16_t *>(allocate(size_t(count) * sizeof(int16_t)));
        s.wideBufferValues = count;
    }
    for (uint32_t i = 0; i < count; ++i)
        s.wideBuffer[i] = int16_t((int(bytes[i]) - 128) * 256);
    return s.wideBuffer;
}

// One encoder call for a piece of captured bytes; the result of beEncodeChunk.
BE_ERR encodePiece(ModuleState &s, const uint8_t *piece, uint32_t bytes)
{
    if (s.bitsPerSample == 8)
        return beEntryPoints().beEncodeChunk(s.stream, bytes, widen(s, piece, bytes), s.mp3Buffer, &s.lastEncoded);
    return beEntryPoints().beEncodeChunk(s.stream, bytes / 2, reinterpret_cast<const int16_t *>(piece), s.mp3Buffer,
                                         &s.lastEncoded);
}

// The loop shared by the stream and buffer routines: fetch fills the staging
// buffer with the next piece and says whether it got all of it.
template <typename Fetch> int encodePieces(uint32_t total, Platform::TStream &out, Fetch fetch)
{
    ModuleState &s = state();
    if (total == 0)
        return 0;
    // After a refused start or a failed allocation there is nothing to encode
    // with; never touch an absent buffer or loop on a zero-sized piece.
    if (!s.streamOpen || !s.pcmBuffer || !s.mp3Buffer || s.chunkBytes == 0)
        return kFailure;
    uint32_t position = 0;
    while (position != total) {
        const uint32_t piece = uint64_t(position) + s.chunkBytes <= total ? s.chunkBytes : total - position;
        if (!fetch(position, piece))
            return kFailure;
        const BE_ERR r = encodePiece(s, s.pcmBuffer, piece);
        if (r != BE_ERR_SUCCESSFUL)
            return int(r);
        if (out.write(s.mp3Buffer, s.lastEncoded) != int64_t(s.lastEncoded))
            return kFailure;
        position += piece;
    }
    return 0;
}

} // namespace

ModuleState &state()
{
    static ModuleState s;
    return s;
}

void setAllocator(void *(*allocateFn)(size_t))
{
    g_allocate = allocateFn;
}

int InitMp3Stream()
{
    ModuleState &s = state();
    try {
        const BE_ERR r = beEntryPoints().beInitStream(&s.config, &s.samplesPerChunk, &s.maximumOutput, &s.stream);
        if (r != BE_ERR_SUCCESSFUL)
            return int(r);
        s.streamOpen = true;
        s.chunkBytes = s.samplesPerChunk * s.blockAlign;
        // Buffers of an earlier stream that was never finished are not kept.
        releaseBuffers(s);
        s.pcmBuffer = static_cast<uint8_t *>(allocate(s.chunkBytes));
        s.mp3Buffer = static_cast<uint8_t *>(allocate(size_t(s.maximumOutput) * 32));
        s.mp3BufferSize = s.maximumOutput * 32;
        return 0;
    } catch (...) {
        return kFailure;
    }
}

int EncodeMp3Stream(Platform::TStream &in, Platform::TStream &out)
{
    try {
        const uint32_t total = uint32_t(in.size());
        return encodePieces(total, out, [&in](uint32_t, uint32_t piece) {
            return in.read(state().pcmBuffer, piece) == int64_t(piece);
        });
    } catch (...) {
        return kFailure;
    }
}

int EncodeMp3Buffer(const void *block, int32_t length, Platform::TStream &out)
{
    try {
        if (length < 0 || (length > 0 && !block))
            return kFailure;
        const auto *bytes = static_cast<const uint8_t *>(block);
        return encodePieces(uint32_t(length), out, [bytes](uint32_t position, uint32_t piece) {
            std::memcpy(state().pcmBuffer, bytes + position, piece);
            return true;
        });
    } catch (...) {
        return kFailure;
    }
}

void EncodeMp3Block(const void *&data, int32_t &count)
{
    ModuleState &s = state();
    if (!s.streamOpen || !s.mp3Buffer) {
        data = s.mp3Buffer;
        count = 0;
        return;
    }
    const uint32_t bytes = count > 0 ? uint32_t(count) : 0;
    if (s.bitsPerSample == 8)
        beEntryPoints().beEncodeChunk(s.stream, bytes, widen(s, static_cast<const uint8_t *>(data), bytes),
                                      s.mp3Buffer, &s.lastEncoded);
    else
        beEntryPoints().beEncodeChunk(s.stream, uint32_t(count / 2), static_cast<const int16_t *>(data), s.mp3Buffer,
                                      &s.lastEncoded);
    data = s.mp3Buffer;
    count = int32_t(s.lastEncoded);
}

namespace {

// The two finishing routines: flush, hand the flushed bytes on, close; the
// buffers are released whatever happens.
template <typename Deliver> int finish(Deliver deliver)
{
    ModuleState &s = state();
    struct Release
    {
        ModuleState &s;
        ~Release() { releaseBuffers(s); }
    } release{s};

    s.flushed = 0;
    if (!s.streamOpen)
        return kFailure;
    if (s.mp3Buffer) {
        beEntryPoints().beDeinitStream(s.stream, s.mp3Buffer, &s.flushed);
        deliver(s);
    }
    const int result = int(beEntryPoints().beCloseStream(s.stream));
    s.streamOpen = false;
    return result;
}

} // namespace

int DeInitMp3Stream()
{
    return finish([](ModuleState &) {});
}

int DeInitMp3StreamTo(Platform::TStream &out)
{
    state().flushWritten = 0;
    return finish([&out](ModuleState &s) { s.flushWritten = out.write(s.mp3Buffer, s.flushed); });
}

} // namespace Lame_Enc
