#pragma once

// One attempt at each pending job of a queue: the recording and then its
// manifest go to the target under temporary names, are renamed to their
// final names and are read back; the recording counts as verified once the
// SHA-256 read back equals the manifest's. Runs on whatever thread calls it
// (the window's worker, or the `--deliver` process) and blocks while it works.

#include "delivery/DeliveryTarget.h"
#include "delivery/Queue.h"

#include <functional>

namespace Delivery {

// Tries one job and returns it updated (state, attempts, last error); the
// caller saves it.
DeliveryJob deliverJob(DeliveryTarget &target, const DeliveryQueue &queue, const QString &station, DeliveryJob job);

// Tries every pending job once, saving each and handing it to report after
// its attempt. Returns how many are still pending.
int deliverPending(DeliveryTarget &target, DeliveryQueue &queue, const QString &station,
                   const std::function<void(const DeliveryJob &)> &report);

// Where a recording goes on the target: <day>/<station>/<file>.
QStringList targetFolder(const DeliveryJob &job, const QString &station);

} // namespace Delivery
