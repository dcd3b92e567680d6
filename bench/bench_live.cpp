// Records from the default sound-server source at the exam settings for a
// number of seconds, as the exam window does, and prints the process's CPU
// time, how much sound reached the recorder, how much the program dropped,
// the gaps it filled, how its memory grew, and how long the GUI thread took
// over each block (wall and CPU, and the sync in it), at the real pace of a
// recording rather than the fake device's haste.
//   bench_live OUT_BASENAME SECONDS [HOLD_AT HOLD_SECONDS]
// With HOLD_AT, the GUI thread is held for HOLD_SECONDS (it sleeps in a
// timer) HOLD_AT seconds in, as a stuck desktop would hold it. A hold of the
// whole process is made from outside (SIGSTOP, SIGCONT); see bench/run.

#include "capture/CaptureProcess.h"
#include "fixtures/ExamSettings.h"
#include "recorder/AudioRecord.h"

#include "BenchTiming.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <vector>

using namespace Bench;

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long rssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

double loadAverage()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().split(' ').value(0).toDouble() : 0;
}

double g_syncWall = 0; // in the block being handled

class TimedFile : public Platform::TFileStream
{
public:
    using TFileStream::TFileStream;
    bool flushToDisk() override
    {
        const auto t0 = Clock::now();
        const bool ok = TFileStream::flushToDisk();
        g_syncWall += since(t0);
        return ok;
    }
};

struct Block
{
    double at = 0; // seconds into the run
    double wall = 0;
    double cpu = 0;
    double sync = 0;
};

// Counts the captured bytes that reach the recorder's hidden window, and
// times each handling of a block: the message that brings it and each that
// encodes a further piece of it.
class CountingRecorder : public TAudioRecord
{
public:
    int64_t bytes = 0;
    std::vector<Block> blocks; // every handling
    int64_t dataMessages = 0;
    Clock::time_point began = Clock::now();
    void WndProc(Platform::TMessage &m) override
    {
        const bool data = m.Msg == Platform::MM_WIM_DATA && m.WParam != 0;
        if (data) {
            bytes += reinterpret_cast<const Platform::WAVEHDR *>(m.LParam)->dwBytesRecorded;
            ++dataMessages;
        }
        const bool work = m.Msg != Platform::MM_WIM_CLOSE && m.Msg != Platform::MM_WIM_GAP;
        g_syncWall = 0;
        const double c0 = threadCpuSeconds();
        const auto t0 = Clock::now();
        TAudioRecord::WndProc(m);
        if (work)
            blocks.push_back({since(began), since(t0), threadCpuSeconds() - c0, g_syncWall});
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The capture process, as the program records.
    Platform::installCaptureProcess();
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_live OUT_BASENAME SECONDS [HOLD_AT HOLD_SECONDS]\n");
        return 2;
    }
    const QString base = QString::fromLocal8Bit(argv[1]);
    const int seconds = std::atoi(argv[2]);
    const int holdAt = argc >= 5 ? std::atoi(argv[3]) : -1;
    const int holdSeconds = argc >= 5 ? std::atoi(argv[4]) : 0;
    QFile::remove(base + ".Mp3");

    TAudioRecord::setFileStreamFactory([](const QString &path) { return std::make_unique<TimedFile>(path); });
    CountingRecorder r;
    applyExamSettings(r);
    r.setFileName(base);
    r.setOnData([](void *, int32_t) {});
    try {
        r.Open();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    long rssAtMinute = 0;
    QTimer::singleShot(std::min(seconds, 60) * 1000, [&] { rssAtMinute = rssKiB(); });
    // The machine's load, the highest of each minute's one-minute average.
    std::vector<double> loadByMinute;
    QTimer loadClock;
    QObject::connect(&loadClock, &QTimer::timeout, [&] { loadByMinute.push_back(loadAverage()); });
    loadClock.start(60 * 1000);
    if (holdAt >= 0)
        QTimer::singleShot(holdAt * 1000, [&] { QThread::sleep(unsigned(holdSeconds)); });
    QTimer::singleShot(seconds * 1000, [&] {
        r.Close();
        QCoreApplication::exit(0);
    });
    app.exec();

    double gapSeconds = 0;
    for (const TAudioRecord::TGap &g : r.Gaps())
        gapSeconds += g.length;
    // Gaps are what the server lost; anything else that failed makes the run
    // worthless.
    int otherFailures = 0;
    for (const QString &f : r.Failures())
        if (!f.startsWith(QStringLiteral("录音从")) && !f.startsWith(QStringLiteral("录音数据丢失")))
            ++otherFailures;
    std::printf("cpu_seconds %.3f\n", cpuSeconds());
    std::printf("seconds_recorded %.3f\n", double(r.bytes) / double(r.Format().nAvgBytesPerSec));
    std::printf("dropped_bytes %llu\n", static_cast<unsigned long long>(r.DroppedBytes()));
    std::printf("gaps %lld\n", static_cast<long long>(r.Gaps().size()));
    std::printf("gap_seconds %.3f\n", gapSeconds);
    std::printf("rss_growth_kib %ld\n", rssKiB() - rssAtMinute);
    Block longest, mostCpu;
    std::vector<double> walls, cpus;
    for (const Block &b : r.blocks) {
        if (b.wall > longest.wall)
            longest = b;
        if (b.cpu > mostCpu.cpu)
            mostCpu = b;
        walls.push_back(b.wall);
        cpus.push_back(b.cpu);
    }
    std::printf("blocks %lld\n", static_cast<long long>(r.dataMessages));
    std::printf("handlings %zu\n", r.blocks.size());
    std::printf("longest_block_ms %.3f\n", longest.wall * 1000);
    std::printf("longest_block_sync_ms %.3f\n", longest.sync * 1000);
    std::printf("longest_block_cpu_ms %.3f\n", longest.cpu * 1000);
    std::printf("most_cpu_block_cpu_ms %.3f\n", mostCpu.cpu * 1000);
    std::printf("block_p99_ms %.3f\n", percentile(walls, 0.99) * 1000);
    std::printf("block_cpu_p99_ms %.3f\n", percentile(cpus, 0.99) * 1000);
    std::printf("blocks_over_20ms_wall %lld\n",
                static_cast<long long>(std::count_if(walls.begin(), walls.end(), [](double w) { return w > 0.020; })));
    std::printf("blocks_over_10ms_cpu %lld\n",
                static_cast<long long>(std::count_if(cpus.begin(), cpus.end(), [](double c) { return c > 0.010; })));
    std::printf("longest_block_at_s %.1f\n", longest.at);
    std::printf("most_cpu_block_at_s %.1f\n", mostCpu.at);
    // Where the worst blocks fell: one line for each ten minutes of a long run.
    if (seconds > 600) {
        constexpr double kWindow = 600;
        for (int w = 0; w * kWindow < seconds; ++w) {
            Block worst, busiest;
            int over20 = 0, over10 = 0;
            for (const Block &b : r.blocks) {
                if (b.at < w * kWindow || b.at >= (w + 1) * kWindow)
                    continue;
                worst = b.wall > worst.wall ? b : worst;
                busiest = b.cpu > busiest.cpu ? b : busiest;
                over20 += b.wall > 0.020;
                over10 += b.cpu > 0.010;
            }
            double load = 0;
            for (size_t m = size_t(w) * 10; m < loadByMinute.size() && m < size_t(w + 1) * 10; ++m)
                load = std::max(load, loadByMinute[m]);
            std::printf("window_%03d_min longest_ms %.1f (sync %.1f) most_cpu_ms %.1f over_20ms_wall %d "
                        "over_10ms_cpu %d load_max %.2f\n",
                        w * 10, worst.wall * 1000, worst.sync * 1000, busiest.cpu * 1000, over20, over10, load);
        }
    }
    std::printf("failure %s\n", r.Failures().isEmpty() ? "none" : qPrintable(r.Failures().join(QStringLiteral(" | "))));
    return r.DroppedBytes() == 0 && otherFailures == 0 ? 0 : 1;
}
