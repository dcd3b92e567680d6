// The RIFF/WAVE header of the WAV file output.

#include "recorder/AudioRecord.h"

int32_t TAudioRecord::InitWavFile(Platform::TStream *)
{
    return 1;
}

int32_t TAudioRecord::DeInitWavFile(Platform::TStream *)
{
    return 1;
}
