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
#include "fixtures/Audio.h"
#include "fixtures/FakeWaveIn.h"
#include "recorder/AudioRecord.h"

#include <QCoreApplication>
#include <QFile>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace Platform;

namespace {

constexpr double kToneHz = 440;
constexpr double kToneAmplitude = 0.3;
constexpr int kBlockBytes = 176400;
constexpr int kBatchBlocks = 6;

double processCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

long rssKiB()
{
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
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
        const bool ok = TFileStream::flushToDisk();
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
};

// Times every message the recorder's hidden window handles.
class TimedRecorder : public TAudioRecord
{
public:
    Block longest;
    std::vector<Block> batchEnds; // each block that ended a batch
    std::vector<double> others;
    int64_t bytes = 0;
    void WndProc(TMessage &m) override
    {
        g.lame = g.sync = g.fake = 0;
        const int syncsBefore = g.syncs;
        const int64_t recorded =
            m.Msg == MM_WIM_DATA ? reinterpret_cast<const WAVEHDR *>(m.LParam)->dwBytesRecorded : 0;
        const auto t0 = Clock::now();
        TAudioRecord::WndProc(m);
        const Block b{since(t0) - g.fake, g.lame, g.sync};
        if (m.Msg != MM_WIM_DATA)
            return;
        bytes += recorded;
        if (g.syncs != syncsBefore)
            batchEnds.push_back(b);
        else
            others.push_back(b.wall);
        if (b.wall > longest.wall)
            longest = b;
    }
};

void applyExamSettings(TAudioRecord &r)
{
    r.setRecBufferSize(8);
    r.setRecChannels(STEREO);
    r.setRecSamplesPerSec(s44K);
    r.setRecBitsperSample(bs16Bit);
    r.setMp3Quality(NORMAL);
    r.setMp3BitRate(b32);
    r.setMp3MaxBitRate(m320);
    r.setMp3CRC(kFalse);
    r.setMp3EnableVBR(kFalse);
    r.setMp3VBRQuality(v4);
    r.setEncBufferSize(kBatchBlocks - 1);
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// The same PCM as the fake produced, in the recorder's batches, through the
// binding alone. Returns the CPU seconds of the encoding and writing only.
double encodeOnly(const QString &path, int64_t seconds)
{
    TAudioRecord settings;
    applyExamSettings(settings);
    TFileStream out(path);
    settings.SetMp3Enc();
    TMemoryStream batch;
    double cpu = 0;
    for (int64_t second = 0; second < seconds; second += kBatchBlocks) {
        const int64_t n = std::min<int64_t>(kBatchBlocks, seconds - second);
        const QByteArray pcm = makeSine(kToneHz, double(n), 44100, 2, 16, kToneAmplitude, second * 44100);
        const double c0 = threadCpuSeconds();
        batch.clear();
        batch.write(pcm.constData(), pcm.size());
        batch.seek(0);
        if (Lame_Enc::EncodeMp3Stream(batch, out) != 0)
            return -1;
        cpu += threadCpuSeconds() - c0;
    }
    const double c0 = threadCpuSeconds();
    Lame_Enc::DeInitMp3StreamTo(out);
    return cpu + threadCpuSeconds() - c0;
}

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

    int64_t blocks = 0;
    long rssAtMinute1 = 0;
    long rssMaxAfterMinute1 = 0;
    r.setOnData([&](void *, int32_t) {
        ++blocks;
        if (blocks % 60 == 0) {
            const long rss = rssKiB();
            if (blocks == 60)
                rssAtMinute1 = rss;
            rssMaxAfterMinute1 = std::max(rssMaxAfterMinute1, rss);
        }
    });

    const double cpu0 = processCpuSeconds();
    r.Open();
    while (blocks < seconds && r.Active())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    r.Close();
    const double cpu = processCpuSeconds() - cpu0 - g.fakeCpu;
    const long rssEnd = rssKiB();
    rssMaxAfterMinute1 = std::max(rssMaxAfterMinute1, rssEnd);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    const long peakRss = u.ru_maxrss; // before the yardstick runs
    const double fakeCpu = g.fakeCpu;
    const QString failure = r.LastFailure();

    beEntryPoints().beEncodeChunk = g_realEncode;
    const double encodeCpu = encodeOnly(base + ".encode-only.mp3", seconds);
    const bool same = sameBytes(base + ".Mp3", base + ".encode-only.mp3");

    const double hours = double(seconds) / 3600.0;
    std::printf("seconds_recorded %.3f\n", double(r.bytes) / kBlockBytes);
    std::printf("cpu_seconds %.3f\n", cpu);
    std::printf("cpu_seconds_per_hour %.3f\n", cpu / hours);
    std::printf("fake_generation_cpu_seconds %.3f\n", fakeCpu);
    std::printf("encode_only_cpu_seconds_per_hour %.3f\n", encodeCpu / hours);
    std::printf("ratio_to_encode_only %.3f\n", encodeCpu > 0 ? cpu / encodeCpu : 0.0);
    std::printf("same_bytes_as_encode_only %s\n", same ? "yes" : "no");
    std::printf("peak_rss_kib %ld\n", peakRss);
    std::printf("rss_minute1_kib %ld\n", rssAtMinute1);
    std::printf("rss_growth_kib %ld\n", rssAtMinute1 ? rssMaxAfterMinute1 - rssAtMinute1 : 0);
    std::printf("longest_block_ms %.3f\n", r.longest.wall * 1000);
    std::printf("longest_block_lame_ms %.3f\n", r.longest.lame * 1000);
    std::printf("longest_block_sync_ms %.3f\n", r.longest.sync * 1000);
    const auto batchEnd = [&](double Block::*field, double p) {
        std::vector<double> v;
        for (const Block &b : r.batchEnds)
            v.push_back(b.*field);
        return percentile(std::move(v), p) * 1000;
    };
    std::printf("batch_end_block_median_ms %.3f\n", batchEnd(&Block::wall, 0.5));
    std::printf("batch_end_block_median_lame_ms %.3f\n", batchEnd(&Block::lame, 0.5));
    std::printf("batch_end_block_median_sync_ms %.3f\n", batchEnd(&Block::sync, 0.5));
    std::printf("batch_end_block_p99_ms %.3f\n", batchEnd(&Block::wall, 0.99));
    std::printf("other_block_max_ms %.3f\n", percentile(r.others, 1.0) * 1000);
    std::printf("syncs %d\n", g.syncs);
    std::printf("sync_ms_per_batch %.3f\n", g.syncs ? g.syncTotal * 1000 / g.syncs : 0.0);
    std::printf("failure %s\n", failure.isEmpty() ? "none" : qPrintable(failure));
    return failure.isEmpty() && same ? 0 : 1;
}
