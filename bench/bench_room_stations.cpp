// Simulated exam-room stations for the room console: N publishers (the
// station's own publisher and MQTT client) sending state once a second and
// levels five times a second through a real broker.
//
//   bench_room_stations HOST PORT PASSWORD ROOM N SECONDS [--scene] [--no-publish] [--from K] [--stalls]
//                       [--changing]
//
// Station k logs in as user st<k> (two digits up to 99, three beyond).
// --scene gives the room a mix for a screenshot: most recording, one with no
// signal, one very quiet, one with a gap, one with a failing delivery,
// several delivered, two gone offline. SECONDS 0 runs until killed.
// With SECONDS, prints the process's CPU per minute from 5 s in (after the
// connect) and the GUI thread's share: the time spent handing a state and a
// level over, five times a second, per call and the longest. --no-publish runs the same timers
// with no publisher: the baseline. --from K numbers the stations from K
// (one process holds at most about 250: libmosquitto select()s while it
// connects, so each client's descriptors must stay below 1,024). --stalls
// adds a 10-ms timer and prints the longest the event loop was late for it:
// the longest GUI-thread block, whatever its cause (the machine's load too).
// The recorded seconds move on with the clock, which the publisher sends
// only with its 5-s heartbeat, as a real station's steady recording does;
// --changing makes every state differ from the last (the disk's minutes
// swing by 100), so that each station sends one a second: the console's
// load in bench/run-room.

#include "room/Severity.h"
#include "room/StationPublisher.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QTimer>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <sys/resource.h>
#include <vector>

using namespace Room;

namespace {

QString nameOf(int k, int n)
{
    return QStringLiteral("st%1").arg(k, n > 99 ? 3 : 2, 10, QLatin1Char('0'));
}

const QStringList kNames = {"王芳", "李娜", "张伟", "刘洋", "陈静", "杨帆", "赵磊", "黄敏", "周杰", "吴婷",
                            "徐明", "孙丽", "胡军", "朱琳", "高峰", "林晓", "何欣", "郭涛", "马超", "罗佳"};

double cpuSeconds(int who)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time so far (the scheduler's run time, in seconds) of the GUI thread,
// of the MQTT clients' network threads and of the process's other threads.
struct ThreadCpu
{
    double gui = 0;
    double network = 0;
    double other = 0;
};

ThreadCpu threadCpu()
{
    ThreadCpu t;
    const QString self = QString::number(QCoreApplication::applicationPid());
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(tasks.filePath(task) + QStringLiteral("/schedstat"));
        QFile comm(tasks.filePath(task) + QStringLiteral("/comm"));
        if (!stat.open(QIODevice::ReadOnly) || !comm.open(QIODevice::ReadOnly))
            continue;
        const double seconds = stat.readAll().split(' ').value(0).toDouble() / 1e9;
        if (task == self)
            t.gui += seconds;
        else if (comm.readAll().trimmed() == MqttClient::kThreadName)
            t.network += seconds;
        else
            t.other += seconds;
    }
    return t;
}

// Time the GUI thread spends in the publisher's calls.
struct CallTimes
{
    qint64 totalNs = 0;
    qint64 longestNs = 0;
    qint64 calls = 0;
    void add(qint64 ns)
    {
        totalNs += ns;
        longestNs = std::max(longestNs, ns);
        ++calls;
    }
    void print(const char *what) const
    {
        std::printf("%s: %lld calls, %.1f us each, longest %.1f us\n", what, (long long)calls,
                    calls ? double(totalNs) / double(calls) / 1000.0 : 0.0, double(longestNs) / 1000.0);
    }
};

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
    const qsizetype fromAt = a.indexOf("--from");
    const int from = fromAt > 0 ? a.value(fromAt + 1).toInt() : 1;
    const int seconds = a[6].toInt();
    const bool scene = a.contains("--scene");
    const bool publish = !a.contains("--no-publish");
    const bool stalls = a.contains("--stalls");
    const bool changing = a.contains("--changing");
    CallTimes handOvers;
    bool measuring = false;
    QElapsedTimer callClock;

    std::vector<std::unique_ptr<StationPublisher>> stations;
    std::vector<StationState> states(n);
    const QDateTime start = QDateTime::currentDateTime();
    for (int k = 1; k <= n; ++k) {
        s.user = nameOf(from + k - 1, from + n - 1);
        stations.push_back(publish ? std::make_unique<StationPublisher>(s, s.user) : nullptr);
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
    // As the station program's sampler does: five times a second the state
    // (which the publisher sends when it changed or its heartbeat is due)
    // and the level, handed over together; the state's figures move once a
    // second.
    QTimer levels;
    levels.setInterval(1000 / StationPublisher::kLevelsPerSecond);
    QObject::connect(&levels, &QTimer::timeout, [&] {
        for (int i = 0; i < n; ++i) {
            const bool silent = scene && i + 1 == 7;
            const double base = scene && i + 1 == 12 ? -50 : -22;
            const Level level = silent ? Level{-200, -200} : Level{base + noise(random), base - 8 + noise(random)};
            callClock.start();
            if (stations[i]) {
                const MqttClient::Batch batch(*stations[i]->client());
                stations[i]->update(states[i]);
                stations[i]->level(level);
            }
            if (measuring)
                handOvers.add(callClock.nsecsElapsed());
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
            if (changing)
                st.diskMinutes = int(elapsed) % 2 ? 2400 : 2300;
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
    QTimer stallTimer;
    QElapsedTimer stallClock;
    qint64 longestStallNs = 0;
    if (stalls) {
        stallTimer.setTimerType(Qt::PreciseTimer);
        stallTimer.setInterval(10);
        QObject::connect(&stallTimer, &QTimer::timeout, [&] {
            if (measuring && stallClock.isValid())
                longestStallNs = std::max(longestStallNs, stallClock.nsecsElapsed() - 10'000'000);
            stallClock.start();
        });
        stallTimer.start();
    }
    double process0 = 0, gui0 = 0;
    ThreadCpu threads0;
    quint64 messages0 = 0;
    const auto messagesSent = [&] {
        quint64 m = 0;
        for (const auto &station : stations)
            if (station)
                m += station->client()->sentLatest() + station->client()->sentTransient();
        return m;
    };
    QElapsedTimer wall;
    QTimer::singleShot(5000, [&] {
        process0 = cpuSeconds(RUSAGE_SELF);
        gui0 = cpuSeconds(RUSAGE_THREAD);
        threads0 = threadCpu();
        messages0 = messagesSent();
        wall.start();
        measuring = true;
    });
    if (seconds > 0)
        QTimer::singleShot(seconds * 1000, &app, [&] {
            if (wall.isValid()) {
                const double minutes = double(wall.elapsed()) / 60000.0;
                std::printf("%d station(s), %s, %.1f s measured\n", n, publish ? "publishing" : "not publishing",
                            minutes * 60);
                std::printf("CPU per minute: process %.4f s, GUI thread %.4f s\n",
                            (cpuSeconds(RUSAGE_SELF) - process0) / minutes,
                            (cpuSeconds(RUSAGE_THREAD) - gui0) / minutes);
                const ThreadCpu t = threadCpu();
                const double messages = double(messagesSent() - messages0);
                std::printf("run time per minute (schedstat): GUI thread %.4f s, network thread(s) %.4f s, "
                            "other threads %.4f s\n",
                            (t.gui - threads0.gui) / minutes, (t.network - threads0.network) / minutes,
                            (t.other - threads0.other) / minutes);
                if (messages > 0)
                    std::printf("messages sent: %.0f a minute; per message: GUI thread %.1f us, network thread "
                                "%.1f us\n",
                                messages / minutes, (t.gui - threads0.gui) / messages * 1e6,
                                (t.network - threads0.network) / messages * 1e6);
                handOvers.print("GUI thread, a state and a level handed over");
                if (stalls)
                    std::printf("longest GUI-thread block (10-ms timer late by): %.1f ms\n",
                                double(longestStallNs) / 1e6);
                // The messages' encoding alone, which the network thread does.
                constexpr int kRounds = 2000;
                QElapsedTimer encoding;
                encoding.start();
                qsizetype bytes = 0;
                for (int i = 0; i < kRounds; ++i)
                    bytes += encode(states[i % n]).size();
                const double stateUs = double(encoding.nsecsElapsed()) / kRounds / 1000.0;
                encoding.start();
                for (int i = 0; i < kRounds; ++i)
                    bytes += encodeLevel({-20.0 - i % 7, -30.0}).size();
                std::printf("encoding: a state %.1f us (%lld bytes), a level %.1f us\n", stateUs,
                            (long long)(encode(states[0]).size()), double(encoding.nsecsElapsed()) / kRounds / 1000.0);
                Q_UNUSED(bytes);
            }
            app.quit();
        });
    return app.exec();
}
