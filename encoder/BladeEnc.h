#pragma once

// The encoder's four classic entry points and their configuration block, our
// own definitions over libmp3lame's native interface.

#include <cstddef>
#include <cstdint>

using BE_ERR = uint32_t;
using HBE_STREAM = uintptr_t;

constexpr BE_ERR BE_ERR_SUCCESSFUL = 0;
constexpr BE_ERR BE_ERR_INVALID_FORMAT = 1;
constexpr BE_ERR BE_ERR_INVALID_FORMAT_PARAMETERS = 2;
constexpr BE_ERR BE_ERR_NO_MORE_HANDLES = 3;
constexpr BE_ERR BE_ERR_INVALID_HANDLE = 4;
constexpr BE_ERR BE_ERR_BUFFER_TOO_SMALL = 5;

constexpr uint32_t BE_CONFIG_MP3 = 0;
constexpr uint32_t BE_CONFIG_LAME = 256;

constexpr uint32_t BE_MP3_MODE_STEREO = 0;
constexpr uint32_t BE_MP3_MODE_JSTEREO = 1;
constexpr uint32_t BE_MP3_MODE_DUALCHANNEL = 2;
constexpr uint32_t BE_MP3_MODE_MONO = 3;

#pragma pack(push, 1)
// The 332-byte configuration block: dwConfig followed by the LAME member.
struct BE_CONFIG
{
    uint32_t dwConfig;
    struct
    {
        uint32_t dwStructVersion;
        uint32_t dwStructSize;
        uint32_t dwSampleRate;
        uint32_t dwReSampleRate;
        int32_t nMode;
        uint32_t dwBitrate;
        uint32_t dwMaxBitrate;
        int32_t nPreset;
        uint32_t dwMpegVersion;
        uint32_t dwPsyModel;
        uint32_t dwEmphasis;
        int32_t bPrivate;
        int32_t bCRC;
        int32_t bCopyright;
        int32_t bOriginal;
        int32_t bWriteVBRHeader;
        int32_t bEnableVBR;
        int32_t nVBRQuality;
        uint32_t dwVbrAbr_bps;
        int32_t nVbrMethod;
        int32_t bNoRes;
        int32_t bStrictIso;
        uint16_t nQuality;
        uint8_t btReserved[238]; // pads the block to 332 bytes
    } LHV1;
};
#pragma pack(pop)

static_assert(sizeof(BE_CONFIG) == 332);
static_assert(offsetof(BE_CONFIG, LHV1) == 4);
static_assert(offsetof(BE_CONFIG, LHV1.dwStructVersion) == 4);
static_assert(offsetof(BE_CONFIG, LHV1.dwStructSize) == 8);
static_assert(offsetof(BE_CONFIG, LHV1.dwSampleRate) == 12);
static_assert(offsetof(BE_CONFIG, LHV1.dwReSampleRate) == 16);
static_assert(offsetof(BE_CONFIG, LHV1.nMode) == 20);
static_assert(offsetof(BE_CONFIG, LHV1.dwBitrate) == 24);
static_assert(offsetof(BE_CONFIG, LHV1.dwMaxBitrate) == 28);
static_assert(offsetof(BE_CONFIG, LHV1.nPreset) == 32);
static_assert(offsetof(BE_CONFIG, LHV1.dwMpegVersion) == 36);
static_assert(offsetof(BE_CONFIG, LHV1.dwPsyModel) == 40);
static_assert(offsetof(BE_CONFIG, LHV1.dwEmphasis) == 44);
static_assert(offsetof(BE_CONFIG, LHV1.bPrivate) == 48);
static_assert(offsetof(BE_CONFIG, LHV1.bCRC) == 52);
static_assert(offsetof(BE_CONFIG, LHV1.bCopyright) == 56);
static_assert(offsetof(BE_CONFIG, LHV1.bOriginal) == 60);
static_assert(offsetof(BE_CONFIG, LHV1.bWriteVBRHeader) == 64);
static_assert(offsetof(BE_CONFIG, LHV1.bEnableVBR) == 68);
static_assert(offsetof(BE_CONFIG, LHV1.nVBRQuality) == 72);
static_assert(offsetof(BE_CONFIG, LHV1.nQuality) == 92);
static_assert(offsetof(BE_CONFIG, LHV1.btReserved) == 94);

// The entry points, reached through a table so that tests can put failing or
// counting stand-ins in their place.
struct BeEntryPoints
{
    BE_ERR (*beInitStream)(BE_CONFIG *config, uint32_t *samplesPerChunk, uint32_t *maximumOutput,
                           HBE_STREAM *stream);
    BE_ERR (*beEncodeChunk)(HBE_STREAM stream, uint32_t values, const int16_t *pcm, uint8_t *mp3,
                            uint32_t *encoded);
    BE_ERR (*beDeinitStream)(HBE_STREAM stream, uint8_t *mp3, uint32_t *flushed);
    BE_ERR (*beCloseStream)(HBE_STREAM stream);
};

// The table in use; filled with the libmp3lame entry points at start-up.
BeEntryPoints &beEntryPoints();
// The entry points over libmp3lame.
const BeEntryPoints &lameEntryPoints();
