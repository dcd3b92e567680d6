// Fills the encoder's configuration block from the recorder's settings and
// starts the encoder stream.

#include "recorder/AudioRecord.h"

void TAudioRecord::SetMp3Enc()
{
    // A reference into the encoder module's own state: InitMp3Stream takes no arguments, so the
    // settings must be stored here before that call.
    Lame_Enc::ModuleState &s = Lame_Enc::state();
    BE_CONFIG &c = s.config;
    c.dwConfig = BE_CONFIG_LAME;
    c.LHV1.dwStructVersion = 1;
    c.LHV1.dwStructSize = sizeof(BE_CONFIG);
    c.LHV1.dwSampleRate = FFormat.nSamplesPerSec;
    // Same as the input rate, so the encoder does not resample.
    c.LHV1.dwReSampleRate = FFormat.nSamplesPerSec;
    c.LHV1.nMode = int32_t(FMp3Mode);
    // In kilobits per second: handOverLateWrites counts 125 bytes per second for each unit, so 128
    // means 16000.
    c.LHV1.dwBitrate = FMp3BitRate;
    c.LHV1.dwMaxBitrate = FMp3MaxBitRate;
    c.LHV1.nPreset = int32_t(FMp3Quality);
    c.LHV1.dwMpegVersion = 0;
    c.LHV1.dwPsyModel = 0;
    c.LHV1.dwEmphasis = 0;
    c.LHV1.bPrivate = FMp3Private;
    c.LHV1.bCRC = FMp3CRC;
    c.LHV1.bCopyright = FMp3CopyRight;
    c.LHV1.bOriginal = FMp3Original;
    c.LHV1.bWriteVBRHeader = FMp3WriteVBRHeader;
    c.LHV1.bEnableVBR = FMp3EnableVBR;
    c.LHV1.nVBRQuality = int32_t(FMp3VBRQuality);
    s.blockAlign = FFormat.nBlockAlign;
    s.bitsPerSample = FFormat.wBitsPerSample;
    const int result = Lame_Enc::InitMp3Stream();
    // Noted, not thrown: PrepareOutput still returns true and Open goes on to start the device.
    if (result != 0)
        noteFailure(QStringLiteral("MP3 encoder start"), QStringLiteral("code %1").arg(result));
}
