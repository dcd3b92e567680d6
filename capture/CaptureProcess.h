#pragma once

#include <QString>

namespace Platform {

class WaveInBackend;

// Wave input through a capture process of our own (the PulseAudio backend run
// in it), so that sound keeps being taken from the server while this process
// is held. Falls back to the PulseAudio backend in this process, with a word
// on the error output, when the capture program is not installed.
WaveInBackend &captureProcessBackend();

// Makes the capture process the default backend of wave input
// (setDefaultWaveInBackend): for the program at start-up, before anything
// records, and for the tests that record from the sound server as it does.
void installCaptureProcess();

// Where the capture program is; empty when it is nowhere to be found.
QString captureHelperPath();

} // namespace Platform
