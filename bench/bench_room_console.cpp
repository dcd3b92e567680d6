// The room console under load: the real console window (offscreen) fed by a
// real mosquitto, while bench_room_stations sends N stations' state (1 Hz)
// and levels (5 Hz). Prints the latency from a station's send time to the
// console's model update (p50, p99), the console's CPU per second of wall
// time, its RSS growth after the first 30 s, the time to a whole grid after
// the console's start and after the broker's restart (when bench/run-room
// restarts it), and the broker's CPU.
//
//   bench_room_console SETTINGS.ini N SECONDS [BROKER-PID]

#include "console/ConsoleWindow.h"
#include "room/RoomSettings.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Runs the console window for a fixed time and prints its figures at the end. The client's link
// signal and the model's station signal, connected before the client starts, note on one shared
// clock when stations were last heard and when the link came back. Timers then take baselines at
// 30 s, read the broker's CPU at half-way and report at SECONDS, so CPU and memory growth are
// differences from those baselines.
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The second field of statm is the resident size in pages, hence the page size; 0 when the file
// cannot be opened.
double rssMiB()
{
    QFile f("/proc/self/statm");
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(' ');
    return fields.value(1).toDouble() * double(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double processCpu(const QString &pid)
{
    QFile f("/proc/" + pid + "/stat");
    if (pid.isEmpty() || !f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = f.readAll();
    // The program's name stands in parentheses and may hold spaces, so splitting starts behind the
    // last one. Field 0 is then the process state, and 11 and 12 are the user and system time in
    // clock ticks.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

qint64 percentile(QList<qint64> v, double p)
{
    if (v.isEmpty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min<qsizetype>(v.size() - 1, qsizetype(p * double(v.size())))];
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QStringList a = app.arguments();
    if (a.size() < 4) {
        std::fprintf(stderr, "usage: bench_room_console SETTINGS.ini N SECONDS [BROKER-PID]\n");
        return 2;
    }
    const Room::RoomSettings s = Room::readRoomSettings({a[1]});
    const int n = a[2].toInt();
    const int seconds = a[3].toInt();
    const QString brokerPid = a.value(4);
    ConsoleOptions options;
    options.room = s.roomName;
    ConsoleWindow window(options);
    window.resize(1360, 960);
    window.show();
    Room::ClientOptions o = Room::connectionOptions(s);
    // The process id keeps two runs on one broker apart: a broker drops the older client when an
    // id is used twice.
    o.clientId = QStringLiteral("bench-console-%1").arg(getpid());
    o.subscriptions = {QStringLiteral("oral-exam/%1/+/#").arg(s.roomName)};
    Room::MqttClient client(o);
    window.attach(&client);

    QElapsedTimer clock;
    clock.start();
    qint64 wholeAfterStart = -1, reconnectedAt = -1, wholeAfterRestart = -1;
    int connects = 0;
    QHash<QString, qint64> lastState;
    QObject::connect(&client, &Room::MqttClient::linkChanged, [&](Room::MqttClient::Link link) {
        // The count moves on Connected alone, so the second one marks the broker's return; later
        // reconnects change nothing.
        if (link == Room::MqttClient::Link::Connected && ++connects == 2)
            reconnectedAt = clock.elapsed();
    });
    QObject::connect(&window.model(), &Room::RoomModel::stationChanged, [&](const QString &station) {
        lastState[station] = clock.elapsed();
        // Whole means at least n stations known and none last heard before the given time. After a
        // reconnect at 60,000 ms, stations at 60,400 and 59,800 are not whole until the second one
        // changes again.
        const auto whole = [&](qint64 since) {
            return lastState.size() >= n &&
                   std::all_of(lastState.cbegin(), lastState.cend(), [since](qint64 t) { return t >= since; });
        };
        if (wholeAfterStart < 0 && whole(0))
            wholeAfterStart = clock.elapsed();
        if (reconnectedAt >= 0 && wholeAfterRestart < 0 && whole(reconnectedAt))
            wholeAfterRestart = clock.elapsed() - reconnectedAt;
    });
    client.start();

    double cpu0 = 0, rss0 = 0, broker0 = 0, brokerCpu = -1;
    qint64 wall0 = 0;
    // Connecting and the first filling of the grid stay out of the figures. In a run shorter than
    // this the baselines remain 0, and the figures cover everything since the start.
    QTimer::singleShot(30000, [&] {
        cpu0 = cpuSeconds();
        rss0 = rssMiB();
        broker0 = processCpu(brokerPid);
        wall0 = clock.elapsed();
        window.model().latencies().clear();
    });
    // Before bench/run-room restarts the broker (a new process).
    QTimer::singleShot(seconds * 500, [&] {
        if (!brokerPid.isEmpty())
            brokerCpu = (processCpu(brokerPid) - broker0) / (double(clock.elapsed() - wall0) / 1000.0);
    });
    QTimer::singleShot(seconds * 1000, [&] {
        const double wall = double(clock.elapsed() - wall0) / 1000.0;
        const QList<qint64> &l = window.model().latencies();
        std::printf("stations %d, %lld states taken in %.0f s\n", n, (long long)l.size(), wall);
        std::printf("latency send -> model: p50 %lld ms, p99 %lld ms, max %lld ms\n", (long long)percentile(l, 0.5),
                    (long long)percentile(l, 0.99), (long long)percentile(l, 1.0));
        std::printf("console CPU %.3f of a core; RSS %.1f MiB, growth %.2f MiB after the first 30 s\n",
                    (cpuSeconds() - cpu0) / wall, rssMiB(), rssMiB() - rss0);
        // Still -1 when no process id was given.
        if (brokerCpu >= 0)
            std::printf("broker CPU %.3f of a core (30 s to half-way)\n", brokerCpu);
        // A grid that was not whole in time is still -1 here and prints as -0.00.
        std::printf("whole grid %.2f s after the console's start\n", double(wholeAfterStart) / 1000.0);
        if (reconnectedAt >= 0)
            std::printf("whole grid %.2f s after the console reconnected to the restarted broker\n",
                        double(wholeAfterRestart) / 1000.0);
        app.quit();
    });
    return app.exec();
}
