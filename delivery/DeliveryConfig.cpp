#include "delivery/DeliveryConfig.h"

#include "station/StationSettings.h"

namespace Delivery {

DeliveryConfig readConfig()
{
    // One reader of the settings files, with one set of checks: the station's.
    const StationSettings station = StationSettingsFile::read();
    DeliveryConfig config;
    config.station = station.stationName;
    config.target = station.collection;
    config.maxBytesPerSecond = station.maxBytesPerSecond;
    config.problems = station.problems;
    return config;
}

} // namespace Delivery
