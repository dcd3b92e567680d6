#include "delivery/DeliveryConfig.h"

#include <QSettings>
#include <QSysInfo>

namespace Delivery {

DeliveryConfig readConfig()
{
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("oral-exam-recorder"),
                       QStringLiteral("oral-exam-recorder"));
    DeliveryConfig config;
    config.station = settings.value(QStringLiteral("station")).toString().trimmed();
    if (config.station.isEmpty())
        config.station = QSysInfo::machineHostName();
    settings.beginGroup(QStringLiteral("collection"));
    config.target.target = settings.value(QStringLiteral("target")).toString().trimmed();
    config.target.user = settings.value(QStringLiteral("user")).toString();
    config.target.password = settings.value(QStringLiteral("password")).toString();
    config.target.netrcPath = settings.value(QStringLiteral("netrc")).toString();
    bool ok = false;
    const qint64 kib = settings.value(QStringLiteral("maxKiBPerSecond")).toLongLong(&ok);
    config.maxBytesPerSecond = ok && kib > 0 ? kib * 1024 : 0;
    settings.endGroup();
    return config;
}

} // namespace Delivery
