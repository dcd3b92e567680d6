// Simulated exam-room stations for the room console: N publishers (the
// station's own publisher and MQTT client) sending state once a second and
// levels five times a second through a real broker.
//
//   bench_room_stations HOST PORT PASSWORD ROOM N SECONDS [--scene]
//
// Station k logs in as user st<k> (two digits up to 99, three beyond).
// --scene gives the room a mix for a screenshot: most recording, one with no
// signal, one very quiet, one with a gap, one with a failing delivery,
// several delivered, two gone offline. SECONDS 0 runs until killed.

#include "room/Severity.h"
#include "room/StationPublisher.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

using namespace Room;

namespace {

QString nameOf(int k, int n)
{
    return QStringLiteral("st%1").arg(k, n > 99 ? 3 : 2, 10, QLatin1Char('0'));
}

const QStringList kNames = {"王芳", "李娜", "张伟", "刘洋", "陈静", "杨帆", "赵磊", "黄敏", "周杰", "吴婷",
                            "徐明", "孙丽", "胡军", "朱琳", "高峰", "林晓", "何欣", "郭涛", "马超", "罗佳"};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    if (a.size() < 7) {
        qCritical("usage: bench_room_stations HOST PORT PASSWORD ROOM N SECONDS [--scene]");
        return 2;
    }
    RoomSettings s;
    s.enabled = true;
    s.host = a[1];
    s.port = a[2].toInt();
    s.password = a[3];
    s.roomName = a[4];
    const int n = a[5].toInt();
    const int seconds = a[6].toInt();
    const bool scene = a.contains("--scene");

    std::vector<std::unique_ptr<StationPublisher>> stations;
    std::vector<StationState> states(n);
    const QDateTime start = QDateTime::currentDateTime();
    for (int k = 1; k <= n; ++k) {
        s.user = nameOf(k, n);
        stations.push_back(std::make_unique<StationPublisher>(s, s.user));
        StationState &st = states[k - 1];
        st.programVersion = "1.0.0";
        st.phase = Phase::Recording;
        st.examNumber = QStringLiteral("2026%1").arg(k, 3, 10, QLatin1Char('0'));
        st.name = kNames[(k - 1) % kNames.size()];
        st.plannedSeconds = 300;
        st.startTime = start.addSecs(-(k % 7) * 9);
        st.sourceDescription = "USB Audio Device";
        st.diskMinutes = 2400;
        st.freeBytes = 9'000'000'000;
        if (scene) {
            if (k == 7) {
                st.alarm = Alarm::NoSignal;
                st.alarmSince = start.addSecs(-12);
            } else if (k == 12) {
                st.alarm = Alarm::VeryQuiet;
                st.alarmSince = start.addSecs(-40);
            } else if (k == 15) {
                st.gapCount = 1;
                st.gapSeconds = 2.4;
            } else if (k >= 26 && k <= 28) {
                st.phase = Phase::Stopped;
                st.delivery = Delivery::Verified;
                st.lastFile = "x.Mp3";
            } else if (k == 25) {
                st.phase = Phase::Delivering;
                st.delivery = Delivery::Pending;
                st.deliveryAttempts = 4;
                st.deliveryError = QStringLiteral("无法连接服务器");
            } else if (k == 24) {
                st.phase = Phase::LoggedIn;
            }
        }
    }
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-6, 6);
    QTimer levels;
    levels.setInterval(1000 / StationPublisher::kLevelsPerSecond);
    QObject::connect(&levels, &QTimer::timeout, [&] {
        for (int i = 0; i < n; ++i) {
            const bool silent = scene && i + 1 == 7;
            const double base = scene && i + 1 == 12 ? -50 : -22;
            if (stations[i])
                stations[i]->level(silent ? Level{-200, -200} : Level{base + noise(random), base - 8 + noise(random)});
        }
    });
    QTimer state;
    state.setInterval(1000);
    QObject::connect(&state, &QTimer::timeout, [&] {
        const double elapsed = double(start.msecsTo(QDateTime::currentDateTime())) / 1000.0;
        for (int i = 0; i < n; ++i) {
            StationState &st = states[i];
            if (examRunning(st))
                st.recordedSeconds = std::min<double>(st.plannedSeconds, elapsed + (i % 7) * 9);
            if (stations[i])
                stations[i]->update(st);
        }
    });
    levels.start();
    state.start();
    if (scene)
        // Two stations go away: their presence turns "offline".
        QTimer::singleShot(3000, [&] {
            for (int k : {29, 30})
                if (k <= n)
                    stations[k - 1].reset();
        });
    if (seconds > 0)
        QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    return app.exec();
}
