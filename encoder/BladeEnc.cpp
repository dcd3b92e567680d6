/*
 * Offers LAME behind a table of four C-style functions that open, feed, flush and close an encoder
 * stream. The handle given out is a LameStream pointer in disguise; the caller owns it from a
 * successful open until the close. Chunks must all come before the flush, and the close frees the
 * stream without flushing.
 */
#include "encoder/BladeEnc.h"

#include <lame/lame.h>

#include <memory>
#include <new>

namespace {

// One open encoder stream: the LAME handle and what the caller was promised.
struct LameStream
{
    lame_t lame = nullptr;
    int channels = 2;
    // The caller's MP3 buffer holds 32 x the maximum output we reported.
    int mp3BufferSize = 0;

    // Also runs when opening fails halfway, so the early returns there need no cleanup of their
    // own.
    ~LameStream()
    {
        if (lame)
            lame_close(lame);
    }
};

// LAME's documented worst case for a call of n sample frames.
uint32_t worstCaseBytes(uint32_t frames)
{
    // A frame of 1152 samples gives 1152 + 288 + 7200 = 8640 bytes.
    return frames + frames / 4 + 7200;
}

// LAME counts downwards: 0 is the best and slowest, 9 the fastest and poorest. Unknown presets get
// the middle value.
int qualityFor(int32_t preset)
{
    switch (preset) {
    case 1: // LOW
        return 7;
    case 2: // HIGH
        return 2;
    default: // NORMAL, VOICE
        return 5;
    }
}

BE_ERR lameInitStream(BE_CONFIG *config, uint32_t *samplesPerChunk, uint32_t *maximumOutput, HBE_STREAM *stream)
{
    if (!config || !samplesPerChunk || !maximumOutput || !stream)
        return BE_ERR_INVALID_FORMAT_PARAMETERS;
    if (config->dwConfig != BE_CONFIG_LAME)
        return BE_ERR_INVALID_FORMAT;
    const auto &c = config->LHV1;

    auto s = std::make_unique<LameStream>();
    s->lame = lame_init();
    if (!s->lame)
        return BE_ERR_NO_MORE_HANDLES;

    s->channels = c.nMode == BE_MP3_MODE_MONO ? 1 : 2;
    MPEG_mode mode = STEREO;
    switch (c.nMode) {
    case BE_MP3_MODE_JSTEREO:
        mode = JOINT_STEREO;
        break;
    case BE_MP3_MODE_MONO:
        mode = MONO;
        break;
    default:
        // Plain stereo, and dual channel, which LAME does not encode: two
        // independent channels are the closest it offers.
        mode = STEREO;
        break;
    }

    lame_set_in_samplerate(s->lame, int(c.dwSampleRate));
    // A resample rate of 0 means the output keeps the input's rate.
    lame_set_out_samplerate(s->lame, int(c.dwReSampleRate ? c.dwReSampleRate : c.dwSampleRate));
    lame_set_num_channels(s->lame, s->channels);
    lame_set_mode(s->lame, mode);
    lame_set_quality(s->lame, qualityFor(c.nPreset));
    lame_set_copyright(s->lame, c.bCopyright != 0);
    lame_set_original(s->lame, c.bOriginal != 0);
    lame_set_error_protection(s->lame, c.bCRC != 0);
    lame_set_extension(s->lame, c.bPrivate != 0);
    lame_set_bWriteVbrTag(s->lame, c.bWriteVBRHeader != 0);
    if (c.bEnableVBR) {
        lame_set_VBR(s->lame, vbr_default);
        lame_set_VBR_q(s->lame, c.nVBRQuality);
        // In VBR mode dwBitrate is the lower bound; otherwise it is the constant rate.
        lame_set_VBR_min_bitrate_kbps(s->lame, int(c.dwBitrate));
        lame_set_VBR_max_bitrate_kbps(s->lame, int(c.dwMaxBitrate));
    } else {
        lame_set_VBR(s->lame, vbr_off);
        lame_set_brate(s->lame, int(c.dwBitrate));
    }
    // LAME checks and applies the settings here, so every setter must come before this, and the
    // frame size is valid only afterwards.
    if (lame_init_params(s->lame) < 0)
        return BE_ERR_INVALID_FORMAT_PARAMETERS;

    const uint32_t frameSize = uint32_t(lame_get_framesize(s->lame));
    *samplesPerChunk = frameSize;
    *maximumOutput = worstCaseBytes(frameSize);
    // For 1152 samples this is 8640 * 32 = 276480 bytes. LAME may write up to that much in one
    // call, so the caller's buffer must really be that large.
    s->mp3BufferSize = int(*maximumOutput * 32);
    *stream = reinterpret_cast<HBE_STREAM>(s.release());
    return BE_ERR_SUCCESSFUL;
}

// values counts single 16-bit numbers over both channels, so 2304 of them are 1152 stereo frames.
// A successful call may report 0 bytes, because LAME holds samples back until it can finish a
// frame.
BE_ERR lameEncodeChunk(HBE_STREAM stream, uint32_t values, const int16_t *pcm, uint8_t *mp3, uint32_t *encoded)
{
    auto *s = reinterpret_cast<LameStream *>(stream);
    if (!s || !s->lame)
        return BE_ERR_INVALID_HANDLE;
    if (!encoded || !mp3 || (values && !pcm))
        return BE_ERR_INVALID_FORMAT_PARAMETERS;
    int n = 0;
    if (s->channels == 2)
        n = lame_encode_buffer_interleaved(s->lame, const_cast<short *>(pcm), int(values / 2), mp3, s->mp3BufferSize);
    else
        n = lame_encode_buffer(s->lame, pcm, pcm, int(values), mp3, s->mp3BufferSize);
    if (n < 0) {
        *encoded = 0;
        return n == -1 ? BE_ERR_BUFFER_TOO_SMALL : BE_ERR_INVALID_FORMAT_PARAMETERS;
    }
    *encoded = uint32_t(n);
    return BE_ERR_SUCCESSFUL;
}

// Writes out what LAME still holds, so skipping it loses the end of the recording. The stream
// stays allocated until lameCloseStream().
BE_ERR lameDeinitStream(HBE_STREAM stream, uint8_t *mp3, uint32_t *flushed)
{
    auto *s = reinterpret_cast<LameStream *>(stream);
    if (!s || !s->lame)
        return BE_ERR_INVALID_HANDLE;
    if (!mp3 || !flushed)
        return BE_ERR_INVALID_FORMAT_PARAMETERS;
    const int n = lame_encode_flush(s->lame, mp3, s->mp3BufferSize);
    *flushed = n < 0 ? 0 : uint32_t(n);
    return n < 0 ? BE_ERR_BUFFER_TOO_SMALL : BE_ERR_SUCCESSFUL;
}

BE_ERR lameCloseStream(HBE_STREAM stream)
{
    auto *s = reinterpret_cast<LameStream *>(stream);
    if (!s)
        return BE_ERR_INVALID_HANDLE;
    delete s;
    return BE_ERR_SUCCESSFUL;
}

} // namespace

const BeEntryPoints &lameEntryPoints()
{
    static const BeEntryPoints table{lameInitStream, lameEncodeChunk, lameDeinitStream, lameCloseStream};
    return table;
}

// A writable copy, filled from the LAME table on first use. Replacing an entry affects the whole
// program, while lameEntryPoints() keeps the originals.
BeEntryPoints &beEntryPoints()
{
    static BeEntryPoints table = lameEntryPoints();
    return table;
}
