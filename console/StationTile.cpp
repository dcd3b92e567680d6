/*
 * Paints one station's tile afresh from the shared room model at each paint event, so the tile
 * holds no copy that could go stale. The painter looks the station up, fills the background by its
 * severity and draws the texts that lines() builds, with a level bar below the third. lines() and
 * the painter are tied by position: index 0 is drawn bold and index 2 carries the bar. The model
 * is held by reference and must outlive the tile.
 */
#include "console/StationTile.h"

#include <QDateTime>
#include <QPainter>
#include <cmath>

using namespace Room;

namespace {

QString clock(double seconds)
{
    // Rounds up, so a countdown reads 0:00 only once nothing is left: 59.2 gives 60 and "1:00",
    // 125 gives "2:05".
    const int s = int(std::ceil(seconds));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

StationTile::StationTile(const RoomModel &model, QString station, QWidget *parent)
    : QWidget(parent), m_model(model), m_station(std::move(station))
{
    // Uses the member, because the parameter has already been moved from.
    setObjectName(QStringLiteral("tile-") + m_station);
    setFixedSize(kWidth, kHeight);
    // Tells Qt not to clear the background first; this holds only as long as paintEvent fills the
    // whole rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QColor StationTile::colour(Severity severity)
{
    switch (severity) {
    case Severity::Red:
        return QColor(0xf4, 0x8f, 0x8f);
    case Severity::Amber:
        return QColor(0xff, 0xd5, 0x80);
    case Severity::Offline:
        return QColor(0xc8, 0xc8, 0xc8);
    case Severity::Good:
        return QColor(0xb9, 0xe6, 0xb5);
    // Neutral shares the near-white below with a value outside the enum.
    case Severity::Neutral:
        break;
    }
    return QColor(0xfa, 0xfa, 0xfa);
}

QString StationTile::phaseText(Phase phase)
{
    switch (phase) {
    case Phase::Idle:
        return QStringLiteral("空闲");
    case Phase::LoginShown:
        return QStringLiteral("等待登录");
    case Phase::LoggedIn:
        return QStringLiteral("已登录");
    case Phase::Recording:
        return QStringLiteral("录音中");
    case Phase::Paused:
        return QStringLiteral("已暂停");
    case Phase::Stopped:
        return QStringLiteral("录音结束");
    case Phase::Delivering:
        return QStringLiteral("正在上传");
    }
    // Reached only by a value outside the enum. Without a default label, compilers can warn when a
    // new phase is not handled.
    return QString();
}

// A station the model does not know yields its name alone; a known one always yields five lines,
// blank ones included, so the positions stay fixed.
QStringList StationTile::lines(qint64 nowMs) const
{
    const auto it = m_model.stations().find(m_station);
    if (it == m_model.stations().end())
        return {m_station};
    const StationEntry &e = *it;
    const StationState &s = e.view.state;
    QStringList out{m_station};
    // Both values go in by one arg() call, so a "%2" inside an exam number is not taken for a
    // placeholder. With neither known, trimming leaves an empty line.
    out << QStringLiteral("%1 %2").arg(s.examNumber, s.name).trimmed();
    QString phase = e.view.haveState ? phaseText(s.phase) : QStringLiteral("未知");
    if (!e.view.online)
        phase = QStringLiteral("离线（%1 起）").arg(e.offlineSince.toString(QStringLiteral("HH:mm:ss")));
    else if (e.view.unresponsive)
        phase = QStringLiteral("无响应（%1 起）").arg(e.offlineSince.toString(QStringLiteral("HH:mm:ss")));
    // A negative value means there is no time to show. Otherwise the time also follows the offline
    // and unresponsive texts.
    const double left = e.secondsLeft(nowMs);
    if (left >= 0)
        phase += QStringLiteral("  剩余 %1").arg(clock(left));
    out << phase;
    // The sound alarms count only while an exam runs and come before a failure, which shows in any
    // phase.
    QString alarm;
    if (e.view.haveState && examRunning(s) && s.alarm == Alarm::NoSignal)
        alarm = QStringLiteral("没有声音");
    else if (e.view.haveState && examRunning(s) && s.alarm == Alarm::VeryQuiet)
        alarm = QStringLiteral("声音很小");
    else if (!s.failure.isEmpty())
        alarm = QStringLiteral("录音故障");
    // An alarm takes the disk's place: the tile is narrow, and the alarm is what counts.
    const QString disk =
        s.diskMinutes < 0 ? QStringLiteral("磁盘 ?") : QStringLiteral("磁盘 %1 分钟").arg(std::floor(s.diskMinutes));
    out << QStringLiteral("中断 %1  %2").arg(s.gapCount).arg(alarm.isEmpty() ? disk : alarm);
    switch (s.delivery) {
    case Delivery::None:
        // The blank entry keeps the line count at five.
        out << QString();
        break;
    case Delivery::Pending:
        out << (s.deliveryAttempts > 0 ? QStringLiteral("等待上传，已尝试 %1 次").arg(s.deliveryAttempts)
                                       : QStringLiteral("等待上传"));
        break;
    case Delivery::Verified:
        out << QStringLiteral("已上传并校验");
        break;
    }
    return out;
}

void StationTile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const auto it = m_model.stations().find(m_station);
    const Severity severity = it == m_model.stations().end() ? Severity::Neutral : it->severity;
    p.fillRect(rect(), colour(severity));
    p.setPen(QColor(0x80, 0x80, 0x80));
    // A one-pixel outline falls one pixel outside the rectangle at right and bottom, hence the
    // shrink.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    const QStringList text = lines(QDateTime::currentMSecsSinceEpoch());
    const int lineHeight = fontMetrics().height();
    int y = 4;
    for (int i = 0; i < text.size(); ++i) {
        QFont f = font();
        f.setBold(i == 0);
        p.setFont(f);
        p.setPen(Qt::black);
        p.drawText(QRect(6, y, width() - 12, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                   fontMetrics().elidedText(text[i], Qt::ElideRight, width() - 12));
        y += lineHeight;
        if (i == 2) {
            // The level bar under the phase: -60 to 0 dBFS, as the station's meter.
            const QRect bar(6, y + 2, width() - 12, 8);
            p.fillRect(bar, QColor(0x30, 0x30, 0x30));
            // A level two seconds old or more leaves the bar dark, so a stalled station does not
            // seem to have live sound.
            if (it != m_model.stations().end() && it->levelReceivedMs >= 0 &&
                QDateTime::currentMSecsSinceEpoch() - it->levelReceivedMs < 2000) {
                // Clamped so the fill stays within the bar, which is 168 pixels wide: -15 dB gives
                // 45/60 of it, 126 pixels, in yellow. Exactly -6 is still yellow and exactly -18
                // green.
                const double db = qBound(-60.0, it->level.peakDb, 0.0);
                const int w = int((db + 60.0) / 60.0 * bar.width());
                p.fillRect(QRect(bar.left(), bar.top(), w, bar.height()), db > -6    ? QColor(0xe0, 0x30, 0x30)
                                                                          : db > -18 ? QColor(0xe0, 0xc0, 0x20)
                                                                                     : QColor(0x30, 0xb0, 0x40));
            }
            y += 12;
        }
    }
}
