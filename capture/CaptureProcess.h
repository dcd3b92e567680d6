#pragma once

#include <QString>

namespace Platform {

class WaveInBackend;

// Wave input through a capture process of our own (the PulseAudio backend run
// in it), so that sound keeps being taken from the server while this process
// is held. Falls back to the PulseAudio backend in this process, with a word
// on the error output, when the capture program is not installed.
WaveInBackend &captureProcessBackend();

// Where the capture program is; empty when it is nowhere to be found.
QString captureHelperPath();

} // namespace Platform
