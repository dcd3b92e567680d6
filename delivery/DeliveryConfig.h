#pragma once

// What delivery reads from the settings file: the collection target, the
// station's name and how fast a station may send. Read on the calling thread;
// the values are plain data afterwards.

#include "station/CollectionTarget.h"

#include <QString>
#include <QStringList>

struct DeliveryConfig
{
    CollectionTarget target;
    QString station;              // as written; made safe for a folder name where it is used
    qint64 maxBytesPerSecond = 0; // 0: as fast as the link goes
    QStringList problems;         // every problem of the settings files, as StationSettings says them
};

namespace Delivery {

// The [collection] group and the station name from the settings files
// (StationSettingsFile::read: the user's file over the XDG_CONFIG_DIRS ones).
// Missing keys give an empty target (no delivery) and the host name as
// station; an unusable value is left out and named in problems.
DeliveryConfig readConfig();

} // namespace Delivery
