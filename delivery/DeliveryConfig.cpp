#include "delivery/DeliveryConfig.h"

#include "delivery/StationSettings.h"

#include <QSettings>

namespace Delivery {

DeliveryConfig readConfig()
{
    // One reader of the settings files: the station's own.
    const StationSettings station = StationSettingsFile::read();
    DeliveryConfig config;
    config.station = station.stationName;
    config.target = station.collection;
    // The one key of delivery's own: how fast a station may send.
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("oral-exam-recorder"),
                       QStringLiteral("oral-exam-recorder"));
    bool ok = false;
    const qint64 kib = settings.value(QStringLiteral("collection/maxKiBPerSecond")).toLongLong(&ok);
    config.maxBytesPerSecond = ok && kib > 0 ? kib * 1024 : 0;
    return config;
}

} // namespace Delivery
