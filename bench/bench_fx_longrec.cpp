// A long recording at the exam settings, fed by the fake input device as fast
// as the recorder takes blocks, into an MP3 file; then the same PCM encoded
// through the binding alone, as the yardstick for what the recorder adds.
// Prints CPU time, memory, the handling of single blocks on the GUI thread
// and whether the two MP3 files are the same bytes.
//   bench_fx_longrec OUT_BASENAME SECONDS
//
// The fake device computes its sine on the GUI thread, inside the handling of
// the block that queues the next buffer. That work is the benchmark's, not
// the recorder's: it is measured and taken out of every figure below.

#include "encoder/BladeEnc.h"
#include "fixtures/ExamSettings.h"
#include "fixtures/FakeWaveIn.h"
#include "recorder/AudioRecord.h"

#include "BenchTiming.h"

#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace Bench;
using namespace Platform;

namespace {

constexpr double kToneHz = 440;
constexpr double kToneAmplitude = 0.3;
constexpr int kBlockBytes = 176400;
constexpr int kBatchBlocks = 6;

// User and system CPU seconds of the process (the fake device has no thread
// of its own, so all of it is the GUI thread's).
struct Cpu
{
    double user = 0;
    double sys = 0;
    double total() const { return user + sys; }
    Cpu operator-(const Cpu &o) const { return {user - o.user, sys - o.sys}; }
    Cpu &operator+=(const Cpu &o)
    {
        user += o.user;
        sys += o.sys;
        return *this;
    }
};

Cpu processCpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6,
            double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6};
}

// Resident KiB; with anonymous, only what is not mapped from files (code of
// libraries touched late counts in the resident size, never in this).
long rssKiB(bool anonymous = false)
{
    long pages = 0, resident = 0, shared = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld %ld", &pages, &resident, &shared) != 3)
            resident = shared = 0;
        std::fclose(f);
    }
    return (anonymous ? resident - shared : resident) * (sysconf(_SC_PAGESIZE) / 1024);
}

// Wall time inside the encoder, inside fdatasync and inside the fake's own
// signal generation, for the block being handled; and the generation's CPU
// time over the whole run.
struct Meter
{
    double lame = 0;
    double sync = 0;
    double fake = 0;
    double fakeCpu = 0;
    int syncs = 0;
    double syncTotal = 0;
    Cpu syncCpu; // the kernel's work for the syncs is charged to us
} g;

BE_ERR (*g_realEncode)(HBE_STREAM, uint32_t, const int16_t *, uint8_t *, uint32_t *) = nullptr;

BE_ERR timedEncode(HBE_STREAM s, uint32_t values, const int16_t *pcm, uint8_t *mp3, uint32_t *encoded)
{
    const auto t0 = Clock::now();
    const BE_ERR r = g_realEncode(s, values, pcm, mp3, encoded);
    g.lame += since(t0);
    return r;
}

class TimedFile : public TFileStream
{
public:
    using TFileStream::TFileStream;
    bool flushToDisk() override
    {
        const auto t0 = Clock::now();
        const Cpu c0 = processCpu();
        const bool ok = TFileStream::flushToDisk();
        g.syncCpu += processCpu() - c0;
        const double t = since(t0);
        g.sync += t;
        g.syncTotal += t;
        ++g.syncs;
        return ok;
    }
};

// Between the fake and the device: time spent in the fake's calls minus time
// spent in the device's deliver (ours) is the fake's signal generation.
class SinkBetween : public WaveInSink
{
public:
    WaveInSink *inner = nullptr;
    double deliverWall = 0;
    double deliverCpu = 0;
    void deliver(const void *data, size_t count) override
    {
        const auto t0 = Clock::now();
        const double c0 = threadCpuSeconds();
        inner->deliver(data, count);
        deliverCpu += threadCpuSeconds() - c0;
        deliverWall += since(t0);
    }
    void silence(size_t count, const QString &cause) override { inner->silence(count, cause); }
    void fail(const QString &reason) override { inner->fail(reason); }
    size_t room() const override { return inner->room(); }
};

class StreamBetween : public WaveInStream
{
public:
    StreamBetween(std::unique_ptr<WaveInStream> inner, std::unique_ptr<SinkBetween> sink)
        : m_inner(std::move(inner)), m_sink(std::move(sink))
    {
    }
    ~StreamBetween() override { m_inner.reset(); }
    MMRESULT start() override { return timed([&] { return m_inner->start(); }); }
    MMRESULT stop() override { return m_inner->stop(); }
    MMRESULT reset() override { return m_inner->reset(); }
    void bufferQueued() override
    {
        timed([&] {
            m_inner->bufferQueued();
            return MMSYSERR_NOERROR;
        });
    }

private:
    template <typename F> MMRESULT timed(F f)
    {
        m_sink->deliverWall = 0;
        m_sink->deliverCpu = 0;
        const auto t0 = Clock::now();
        const double c0 = threadCpuSeconds();
        const MMRESULT r = f();
        g.fakeCpu += threadCpuSeconds() - c0 - m_sink->deliverCpu;
        g.fake += since(t0) - m_sink->deliverWall;
        return r;
    }

    std::unique_ptr<WaveInStream> m_inner;
    std::unique_ptr<SinkBetween> m_sink;
};

class BackendBetween : public WaveInBackend
{
public:
    explicit BackendBetween(WaveInBackend &inner) : m_inner(inner) {}
    std::unique_ptr<WaveInStream> open(unsigned deviceId, const WAVEFORMATEX &format, WaveInSink &sink,
                                       MMRESULT &result, QString &reason) override
    {
        auto between = std::make_unique<SinkBetween>();
        between->inner = &sink;
        auto stream = m_inner.open(deviceId, format, *between, result, reason);
        if (!stream)
            return nullptr;
        return std::make_unique<StreamBetween>(std::move(stream), std::move(between));
    }

private:
    WaveInBackend &m_inner;
};

struct Block
{
    double wall = 0; // handling on the GUI thread, the fake's generation taken out
    double lame = 0;
    double sync = 0;
    double cpu = 0; // the GUI thread's CPU time in it: wall minus cpu is waiting
};

// Times every message the recorder's hidden window handles; a block's
// handlings are the message that brings it and those that encode a further
// piece of it.
class TimedRecorder : public TAudioRecord
{
public:
    Block longest;
    Block mostCpu; // the block with the most CPU time on the GUI thread
    std::vector<Block> batchEnds; // each block that ended a batch
    std::vector<double> others;
    std::vector<double> walls; // every block
    std::vector<double> cpus;  // every block
    int64_t mostCpuIndex = 0;  // 1-based block number
    bool mostCpuEndsBatch = false;
    int64_t bytes = 0;
    void WndProc(TMessage &m) override
    {
        g.lame = g.sync = g.fake = 0;
        const int syncsBefore = g.syncs;
        const int64_t recorded =
            m.Msg == MM_WIM_DATA ? reinterpret_cast<const WAVEHDR *>(m.LParam)->dwBytesRecorded : 0;
        const double fakeCpu0 = g.fakeCpu;
        const double c0 = threadCpuSeconds();
        const auto t0 = Clock::now();
        TAudioRecord::WndProc(m);
        const Block b{since(t0) - g.fake, g.lame, g.sync, threadCpuSeconds() - c0 - (g.fakeCpu - fakeCpu0)};
        if (m.Msg == MM_WIM_CLOSE || m.Msg == MM_WIM_GAP)
            return;
        bytes += recorded;
        if (g.syncs != syncsBefore)
            batchEnds.push_back(b);
        else
            others.push_back(b.wall);
        if (b.wall > longest.wall)
            longest = b;
        walls.push_back(b.wall);
        cpus.push_back(b.cpu);
        if (b.cpu > mostCpu.cpu) {
            mostCpu = b;
            mostCpuIndex = int64_t(walls.size());
            mostCpuEndsBatch = g.syncs != syncsBefore;
        }
    }
};

// The yardstick: the same PCM as the fake produces, through the encoder's
// entry points alone, on a stream of its own, in the pieces the binding uses,
// into a file of its own. It runs in turns with the recording (a minute of
// each), so that both see the same load from whatever else the machine runs.
// Its buffers are made before the recording starts.
class Reference
{
public:
    Reference(const QString &path, BE_CONFIG config) : m_out(path)
    {
        uint32_t samples = 0, maximum = 0;
        if (lameEntryPoints().beInitStream(&config, &samples, &maximum, &m_stream) != BE_ERR_SUCCESSFUL)
            return;
        m_ok = true;
        m_chunkValues = samples * 2;
        m_mp3.resize(size_t(maximum) * 32);
        m_pcm.resize(size_t(kBatchBlocks) * kBlockBytes / 2);
    }
    ~Reference()
    {
        if (m_stream)
            lameEntryPoints().beCloseStream(m_stream);
    }

    // Encodes the PCM of the recording's seconds [done, seconds).
    void encodeUpTo(int64_t seconds)
    {
        while (m_ok && m_done < seconds) {
            const int64_t n = std::min<int64_t>(kBatchBlocks, seconds - m_done);
            fillSine(m_done * 44100, n * 44100);
            const Cpu c0 = processCpu();
            // A second at a time, as the recorder gets its blocks, each
            // timed on the thread's clock as the recorder's blocks are.
            for (int64_t second = 0; second < n; ++second) {
                const double t0 = threadCpuSeconds();
                const int16_t *values = m_pcm.data() + second * 44100 * 2;
                const uint32_t total = 44100 * 2;
                for (uint32_t at = 0; at < total; at += m_chunkValues) {
                    uint32_t encoded = 0;
                    const uint32_t piece = std::min(m_chunkValues, total - at);
                    m_ok = lameEntryPoints().beEncodeChunk(m_stream, piece, values + at, m_mp3.data(), &encoded) ==
                               BE_ERR_SUCCESSFUL &&
                           m_out.write(m_mp3.data(), encoded) == int64_t(encoded);
                }
                secondCpus.push_back(threadCpuSeconds() - t0);
            }
            cpu += processCpu() - c0;
            // The disk alone: the batch's bytes synced as the recorder syncs
            // its file, outside the CPU compared above.
            const auto s0 = Clock::now();
            m_ok = m_ok && m_out.flushToDisk();
            syncWalls.push_back(since(s0));
            m_done += n;
        }
    }

    int64_t done() const { return m_done; }

    bool finish()
    {
        const Cpu c0 = processCpu();
        uint32_t flushed = 0;
        m_ok = m_ok && lameEntryPoints().beDeinitStream(m_stream, m_mp3.data(), &flushed) == BE_ERR_SUCCESSFUL &&
               m_out.write(m_mp3.data(), flushed) == int64_t(flushed);
        cpu += processCpu() - c0;
        return m_ok;
    }

    Cpu cpu;
    std::vector<double> secondCpus; // CPU of each second's encoding
    std::vector<double> syncWalls;  // wall time of each batch's sync

private:
    TFileStream m_out;
    HBE_STREAM m_stream = 0;
    bool m_ok = false;
    uint32_t m_chunkValues = 0;
    int64_t m_done = 0; // seconds
    std::vector<uint8_t> m_mp3;
    std::vector<int16_t> m_pcm;

    // The fake's signal (makeSine's formula), made in place: no allocation
    // while the recording runs.
    void fillSine(int64_t startFrame, int64_t frames)
    {
        for (int64_t i = 0; i < frames; ++i) {
            const double cycles = std::fmod(kToneHz * double(startFrame + i) / 44100, 1.0);
            const double v = kToneAmplitude * std::sin(2.0 * std::numbers::pi * cycles);
            const auto value = int16_t(std::clamp<long>(std::lround(v * 32767.0), -32768, 32767));
            m_pcm[size_t(2 * i)] = value;
            m_pcm[size_t(2 * i + 1)] = value;
        }
    }
};

bool sameBytes(const QString &a, const QString &b)
{
    QFile fa(a), fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    while (!fa.atEnd())
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_fx_longrec OUT_BASENAME SECONDS\n");
        return 2;
    }
    const QString base = QString::fromLocal8Bit(argv[1]);
    const int64_t seconds = std::atoll(argv[2]);
    QFile::remove(base + ".Mp3");

    g_realEncode = beEntryPoints().beEncodeChunk;
    beEntryPoints().beEncodeChunk = timedEncode;
    TAudioRecord::setFileStreamFactory([](const QString &path) { return std::make_unique<TimedFile>(path); });

    FakeWaveInBackend fake;
    fake.setSignal(kToneHz, kToneAmplitude);
    fake.setAutoFill(true, seconds * kBlockBytes);
    BackendBetween between(fake);
    setWaveInBackend(&between);

    TimedRecorder r;
    applyExamSettings(r);
    r.setOutType(Mp3FileStream);
    r.setFileName(base);

    // The exam's encoder configuration, as the recorder fills it.
    TAudioRecord settings;
    applyExamSettings(settings);
    settings.SetMp3Enc();
    const BE_CONFIG config = Lame_Enc::state().config;
    Lame_Enc::DeInitMp3Stream();

    const long rssBeforeReference = rssKiB();
    Reference reference(base + ".encode-only.mp3", config);
    reference.encodeUpTo(0);
    const long referenceRss = rssKiB() - rssBeforeReference;

    int64_t blocks = 0;
    long rssAtMinute1 = 0;
    long rssMaxAfterMinute1 = 0;
    QString rssTrace; // resident / anonymous KiB every 10 minutes
    r.setOnData([&](void *, int32_t) {
        ++blocks;
        if (blocks % 60 == 0) {
            const long rss = rssKiB();
            if (blocks == 60)
                rssAtMinute1 = rss;
            rssMaxAfterMinute1 = std::max(rssMaxAfterMinute1, rss);
            if (blocks == 60 || blocks % 600 == 0)
                rssTrace += QStringLiteral(" %1/%2").arg(rss).arg(rssKiB(true));
        }
    });

    Cpu recorderCpu;
    Cpu c0 = processCpu();
    r.Open();
    while (blocks < seconds && r.Active()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (blocks >= reference.done() + 60 || blocks >= seconds) {
            recorderCpu += processCpu() - c0;
            reference.encodeUpTo(std::min(blocks, seconds));
            c0 = processCpu();
        }
    }
    r.Close();
    recorderCpu += processCpu() - c0;
    recorderCpu.user -= g.fakeCpu;
    const double cpu = recorderCpu.total();
    const long rssEnd = rssKiB();
    rssMaxAfterMinute1 = std::max(rssMaxAfterMinute1, rssEnd);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const long peakRss = u.ru_maxrss - referenceRss;
    const QString failure = r.LastFailure();

    reference.encodeUpTo(int64_t(r.bytes / kBlockBytes));
    const bool referenceOk = reference.finish();
    const Cpu encodeOnlyCpu = reference.cpu;
    const double encodeCpu = encodeOnlyCpu.total();
    const bool same = referenceOk && sameBytes(base + ".Mp3", base + ".encode-only.mp3");

    const double hours = double(seconds) / 3600.0;
    std::printf("seconds_recorded %.3f\n", double(r.bytes) / kBlockBytes);
    std::printf("cpu_seconds %.3f\n", cpu);
    std::printf("cpu_seconds_per_hour %.3f\n", cpu / hours);
    std::printf("cpu_user_sys_seconds_per_hour %.3f %.3f\n", recorderCpu.user / hours, recorderCpu.sys / hours);
    std::printf("encode_only_user_sys_seconds_per_hour %.3f %.3f\n", encodeOnlyCpu.user / hours,
                encodeOnlyCpu.sys / hours);
    std::printf("fake_generation_cpu_seconds %.3f\n", g.fakeCpu);
    std::printf("sync_cpu_seconds_per_hour %.3f\n", g.syncCpu.total() / hours);
    std::printf("ratio_to_encode_only_without_sync %.3f\n",
                encodeCpu > 0 ? (cpu - g.syncCpu.total()) / encodeCpu : 0.0);
    std::printf("encode_only_cpu_seconds_per_hour %.3f\n", encodeCpu / hours);
    std::printf("ratio_to_encode_only %.3f\n", encodeCpu > 0 ? cpu / encodeCpu : 0.0);
    std::printf("same_bytes_as_encode_only %s\n", same ? "yes" : "no");
    std::printf("peak_rss_kib %ld\n", peakRss);
    std::printf("yardstick_rss_kib %ld\n", referenceRss);
    std::printf("rss_minute1_kib %ld\n", rssAtMinute1);
    std::printf("rss_growth_kib %ld\n", rssAtMinute1 ? rssMaxAfterMinute1 - rssAtMinute1 : 0);
    std::printf("rss_trace_kib%s\n", qPrintable(rssTrace));
    std::printf("longest_block_ms %.3f\n", r.longest.wall * 1000);
    std::printf("longest_block_lame_ms %.3f\n", r.longest.lame * 1000);
    std::printf("longest_block_sync_ms %.3f\n", r.longest.sync * 1000);
    std::printf("longest_block_cpu_ms %.3f\n", r.longest.cpu * 1000);
    std::printf("most_cpu_block_cpu_ms %.3f\n", r.mostCpu.cpu * 1000);
    std::printf("most_cpu_block_wall_ms %.3f\n", r.mostCpu.wall * 1000);
    std::printf("most_cpu_block_number %lld%s\n", static_cast<long long>(r.mostCpuIndex),
                r.mostCpuEndsBatch ? " (ends a batch)" : "");
    std::printf("block_cpu_median_ms %.3f\n", percentile(r.cpus, 0.5) * 1000);
    std::printf("block_cpu_p99_ms %.3f\n", percentile(r.cpus, 0.99) * 1000);
    std::printf("block_median_ms %.3f\n", percentile(r.walls, 0.5) * 1000);
    std::printf("block_p99_ms %.3f\n", percentile(r.walls, 0.99) * 1000);
    const auto batchEnd = [&](double Block::*field, double p) {
        std::vector<double> v;
        for (const Block &b : r.batchEnds)
            v.push_back(b.*field);
        return percentile(std::move(v), p) * 1000;
    };
    // The same second of LAME without the recorder, on the same machine at
    // the same time: what the machine itself adds to a block's CPU.
    std::printf("yardstick_second_cpu_median_ms %.3f\n", percentile(reference.secondCpus, 0.5) * 1000);
    std::printf("yardstick_second_cpu_p99_ms %.3f\n", percentile(reference.secondCpus, 0.99) * 1000);
    std::printf("yardstick_second_cpu_max_ms %.3f\n", percentile(reference.secondCpus, 1.0) * 1000);
    // The same sync of the same bytes on the same disk, with no recorder
    // around it: what the disk itself adds to the block that ends a batch.
    std::printf("yardstick_sync_p99_ms %.3f\n", percentile(reference.syncWalls, 0.99) * 1000);
    std::printf("yardstick_sync_max_ms %.3f\n", percentile(reference.syncWalls, 1.0) * 1000);
    const auto syncsOver20 =
        std::count_if(r.batchEnds.begin(), r.batchEnds.end(), [](const Block &b) { return b.sync > 0.020; });
    std::printf("syncs_over_20ms %lld recorder, %lld yardstick\n", static_cast<long long>(syncsOver20),
                static_cast<long long>(std::count_if(reference.syncWalls.begin(), reference.syncWalls.end(),
                                                     [](double w) { return w > 0.020; })));
    const auto over10 = [](const std::vector<double> &v) {
        return std::count_if(v.begin(), v.end(), [](double c) { return c > 0.010; });
    };
    std::printf("seconds_over_10ms_cpu %lld recorder, %lld yardstick\n", static_cast<long long>(over10(r.cpus)),
                static_cast<long long>(over10(reference.secondCpus)));
    std::printf("batch_end_block_median_ms %.3f\n", batchEnd(&Block::wall, 0.5));
    std::printf("batch_end_block_median_lame_ms %.3f\n", batchEnd(&Block::lame, 0.5));
    std::printf("batch_end_block_median_sync_ms %.3f\n", batchEnd(&Block::sync, 0.5));
    std::printf("batch_end_block_p99_ms %.3f\n", batchEnd(&Block::wall, 0.99));
    std::printf("batch_end_block_max_cpu_ms %.3f\n", batchEnd(&Block::cpu, 1.0));
    std::printf("other_block_max_ms %.3f\n", percentile(r.others, 1.0) * 1000);
    std::printf("syncs %d\n", g.syncs);
    std::printf("sync_ms_per_batch %.3f\n", g.syncs ? g.syncTotal * 1000 / g.syncs : 0.0);
    std::printf("failure %s\n", failure.isEmpty() ? "none" : qPrintable(failure));
    return failure.isEmpty() && same ? 0 : 1;
}
