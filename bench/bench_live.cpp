// Records from the default sound-server source at the exam settings for a
// number of seconds, as the exam window does, and prints the process's CPU
// time, how much sound reached the recorder, how much the program dropped,
// the gaps it filled, how its memory grew, and how long the GUI thread took
// over each block (wall and CPU, and the sync in it), at the real pace of a
// recording rather than the fake device's haste. The CPU time counts the
// capture process too (it is our child and is reaped when the recording
// closes). Recordings of up to ten minutes keep the PCM that reached the
// recorder and then encode it again through the encoder's entry points alone,
// the floor of what any program that encodes it must spend; the ratio to it
// is the cost of everything else on the path.
//   bench_live OUT_BASENAME SECONDS [HOLD_AT HOLD_SECONDS]
// With HOLD_AT, the GUI thread is held for HOLD_SECONDS (it sleeps in a
// timer) HOLD_AT seconds in, as a stuck desktop would hold it. A hold of the
// whole process is made from outside (SIGSTOP, SIGCONT); see bench/run.

#include "capture/CaptureProcess.h"
#include "encoder/BladeEnc.h"
#include "encoder/LameEnc.h"
#include "fixtures/ExamSettings.h"
#include "recorder/AudioRecord.h"

#include "BenchTiming.h"

#include <QCoreApplication>
#include <QDir>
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

double cpuSeconds(int who = RUSAGE_SELF)
{
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds on the clock of the scheduler of every thread of this process
// and of its children (the capture process): what they have spent so far.
double pathCpuSeconds()
{
    const auto tasksOf = [](const QString &pid) {
        double ns = 0;
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(tasks.filePath(task) + QStringLiteral("/schedstat"));
            if (stat.open(QIODevice::ReadOnly))
                ns += stat.readAll().split(' ').value(0).toDouble();
        }
        return ns / 1e9;
    };
    const QString self = QString::number(QCoreApplication::applicationPid());
    double seconds = tasksOf(self);
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(tasks.filePath(task) + QStringLiteral("/children"));
        if (children.open(QIODevice::ReadOnly))
            for (const QByteArray &child : children.readAll().split(' '))
                if (!child.trimmed().isEmpty())
                    seconds += tasksOf(QString::fromLatin1(child.trimmed()));
    }
    return seconds;
}

// The steady part of a recording starts this long after it: both processes
// have started and connected, and what a minute costs is what remains.
constexpr int kSteadyFrom = 5;

// The longest recording whose PCM is kept for the floor (10 MB a minute).
constexpr int kFloorSeconds = 600;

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
    QByteArray pcm; // what reached the recorder, when kept for the floor
    bool keepPcm = false;
    std::vector<Block> blocks; // every handling
    int64_t dataMessages = 0;
    Clock::time_point began = Clock::now();
    void WndProc(Platform::TMessage &m) override
    {
        const bool data = m.Msg == Platform::MM_WIM_DATA && m.WParam != 0;
        if (data) {
            const auto *header = reinterpret_cast<const Platform::WAVEHDR *>(m.LParam);
            bytes += header->dwBytesRecorded;
            if (keepPcm)
                pcm.append(header->lpData, qsizetype(header->dwBytesRecorded));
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

// The floor: the PCM encoded at the exam's settings through the encoder's
// entry points alone, on a stream of their own, a second at a time in the
// pieces the binding uses, into a file. Returns its CPU seconds, or -1.
double encodeFloor(const QByteArray &pcm, const QString &path)
{
    TAudioRecord settings;
    applyExamSettings(settings);
    settings.SetMp3Enc();
    BE_CONFIG config = Lame_Enc::state().config;
    Lame_Enc::DeInitMp3Stream();

    const double c0 = cpuSeconds();
    uint32_t samples = 0, maximum = 0;
    HBE_STREAM stream = 0;
    if (lameEntryPoints().beInitStream(&config, &samples, &maximum, &stream) != BE_ERR_SUCCESSFUL)
        return -1;
    Platform::TFileStream out(path);
    std::vector<uint8_t> mp3(size_t(maximum) * 4);
    const auto *values = reinterpret_cast<const int16_t *>(pcm.constData());
    const uint32_t total = uint32_t(pcm.size() / 2);
    const uint32_t chunk = samples * 2;
    bool ok = true;
    for (uint32_t at = 0; ok && at < total; at += chunk) {
        uint32_t encoded = 0;
        const uint32_t piece = std::min(chunk, total - at);
        ok = lameEntryPoints().beEncodeChunk(stream, piece, values + at, mp3.data(), &encoded) == BE_ERR_SUCCESSFUL &&
             out.write(mp3.data(), encoded) == int64_t(encoded);
    }
    uint32_t flushed = 0;
    ok = lameEntryPoints().beDeinitStream(stream, mp3.data(), &flushed) == BE_ERR_SUCCESSFUL && ok &&
         out.write(mp3.data(), flushed) == int64_t(flushed);
    lameEntryPoints().beCloseStream(stream);
    return ok ? cpuSeconds() - c0 : -1;
}

bool sameBytes(const QString &a, const QString &b)
{
    QFile fa(a), fb(b);
    return fa.open(QIODevice::ReadOnly) && fb.open(QIODevice::ReadOnly) && fa.readAll() == fb.readAll();
}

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
    r.keepPcm = seconds <= kFloorSeconds;
    if (r.keepPcm)
        r.pcm.reserve(qsizetype(seconds + 10) * 44100 * 4); // the exam's format, and room to spare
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
    // The steady part: the CPU of both processes and the sound that came.
    bool steadyStarted = false;
    double steadyCpu0 = 0, steadyCpu1 = 0;
    int64_t steadyBytes0 = 0, steadyBytes1 = 0;
    QTimer::singleShot(kSteadyFrom * 1000, [&] {
        steadyCpu0 = pathCpuSeconds();
        steadyBytes0 = r.bytes;
        steadyStarted = true;
    });
    QTimer::singleShot(seconds * 1000, [&] {
        steadyCpu1 = pathCpuSeconds();
        steadyBytes1 = r.bytes;
        r.Close();
        QCoreApplication::exit(0);
    });
    app.exec();
    // The recorder and the capture process it has reaped.
    const double cpu = cpuSeconds(RUSAGE_SELF) + cpuSeconds(RUSAGE_CHILDREN);
    const double childCpu = cpuSeconds(RUSAGE_CHILDREN);

    double gapSeconds = 0;
    for (const TAudioRecord::TGap &g : r.Gaps())
        gapSeconds += g.length;
    // Gaps are what the server lost; anything else that failed makes the run
    // worthless.
    int otherFailures = 0;
    for (const QString &f : r.Failures())
        if (!f.startsWith(QStringLiteral("录音从")) && !f.startsWith(QStringLiteral("录音数据丢失")))
            ++otherFailures;
    std::printf("cpu_seconds %.3f\n", cpu);
    std::printf("capture_process_cpu_seconds %.3f\n", childCpu);
    if (r.keepPcm) {
        const double floor = encodeFloor(r.pcm, base + ".floor.mp3");
        if (floor <= 0) {
            std::fprintf(stderr, "the floor's encoding failed\n");
            return 1;
        }
        std::printf("floor_cpu_seconds %.3f\n", floor);
        std::printf("ratio_to_floor %.3f\n", cpu / floor);
        // Per recorded minute from kSteadyFrom on, the floor scaled to the
        // same sound: the target's figure, free of either process's start.
        if (steadyStarted && steadyBytes1 > steadyBytes0 && r.bytes > 0) {
            const double minutes = double(steadyBytes1 - steadyBytes0) / r.Format().nAvgBytesPerSec / 60;
            const double floorPart = floor * double(steadyBytes1 - steadyBytes0) / double(r.bytes);
            std::printf("steady_cpu_per_minute %.3f\n", (steadyCpu1 - steadyCpu0) / minutes);
            std::printf("steady_floor_per_minute %.3f\n", floorPart / minutes);
            std::printf("steady_ratio_to_floor %.3f\n", (steadyCpu1 - steadyCpu0) / floorPart);
        }
        // Without gaps the recording is exactly the floor's PCM encoded.
        if (r.Gaps().isEmpty()) {
            const bool same = sameBytes(base + ".Mp3", base + ".floor.mp3");
            std::printf("same_bytes_as_floor %s\n", same ? "yes" : "no");
            if (!same)
                ++otherFailures; // the floor did not encode what was recorded
        }
    }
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
