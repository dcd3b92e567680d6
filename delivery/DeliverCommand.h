#pragma once

// `oral-exam-recorder --deliver [recording folder]`: works the delivery queue
// of the folder (default: the program's folder) until it is empty, reading
// the queue and the settings afresh each round and retrying with the same
// backoff as the window, then exits. Runs without a display. One such
// process at a time per queue: a second one waits for the first to end. The
// window starts one, detached, when it ends with deliveries pending.

#include <QString>

namespace Delivery {

// True when argv[1] asks for the delivery run.
bool isDeliverCommand(int argc, char **argv);

// The delivery run; returns the exit status: 0 when nothing is left pending,
// 1 when a recording was delivered but differs from its manifest, is gone or
// can never be delivered, 2 on bad usage or no target, 3 when it gave up on
// recordings that only a person can help (wrong password, refusals, a
// hostile share), which stay queued.
int runDeliverCommand(int argc, char **argv);

// Starts the delivery run for the folder as a process of its own that
// outlives this one (program, then arguments; no shell). Its output is
// appended to "deliver.log" in the queue folder. True when it started.
bool startDetachedDelivery(const QString &recordingFolder);

// Tests of the window: the program that startDetachedDelivery starts (by
// default this process's own executable); empty starts nothing.
void setDeliverProgram(const QString &program);

} // namespace Delivery
