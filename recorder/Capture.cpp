// The capture engine: the device, its buffers and the hidden window.

#include "recorder/AudioRecord.h"

TAudioRecord::~TAudioRecord() = default;
void TAudioRecord::Open() {}
void TAudioRecord::Pause() {}
void TAudioRecord::Continue() {}
void TAudioRecord::Close() {}
void TAudioRecord::WndProc(Platform::TMessage &) {}
