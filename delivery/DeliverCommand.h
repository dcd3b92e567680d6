#pragma once

// `oral-exam-recorder --deliver [recording folder]`: works the delivery queue
// of the folder (default: the program's folder) until it is empty, retrying
// with the same backoff as the window, then exits. Runs without a display.
// One such process at a time per queue: a second one exits at once. The
// window starts one, detached, when it ends with deliveries pending.

#include <QString>

namespace Delivery {

// True when argv[1] asks for the delivery run.
bool isDeliverCommand(int argc, char **argv);

// The delivery run; returns the exit status: 0 when nothing is left pending
// (or another process already works the queue), 1 when a recording was
// delivered but differs from its manifest or is gone, 2 on bad usage or
// settings.
int runDeliverCommand(int argc, char **argv);

// Starts the delivery run for the folder as a process of its own that
// outlives this one (program, then arguments; no shell). Its output is
// appended to "deliver.log" in the queue folder. True when it started.
bool startDetachedDelivery(const QString &recordingFolder);

// Tests of the window: the program that startDetachedDelivery starts (by
// default this process's own executable); empty starts nothing.
void setDeliverProgram(const QString &program);

} // namespace Delivery
