#pragma once

// What delivery reads from the settings file: the collection target, the
// station's name and how fast a station may send. Read on the calling thread;
// the values are plain data afterwards.

#include "delivery/CollectionTarget.h"

#include <QString>

struct DeliveryConfig
{
    CollectionTarget target;
    QString station;         // as written; made safe for a folder name where it is used
    qint64 maxBytesPerSecond = 0; // 0: as fast as the link goes
};

namespace Delivery {

// The [collection] group and the station name from the settings file
// (INI, organisation and application "oral-exam-recorder", the XDG places:
// the user's file over /etc/xdg). Missing keys give an empty target (no
// delivery) and the host name as station.
DeliveryConfig readConfig();

} // namespace Delivery
