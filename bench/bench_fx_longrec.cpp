// A long recording at the exam settings, fed by the fake input device as fast
// as the recorder takes blocks, into an MP3 file. Prints CPU time, memory and
// the longest handling of a single block on the GUI thread.
//   bench_fx_longrec OUT_BASENAME SECONDS

#include "encoder/BladeEnc.h"
#include "fixtures/FakeWaveIn.h"
#include "recorder/AudioRecord.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <chrono>
#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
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
double g_lameSeconds = 0;    // inside the encoder, for the block being timed
double g_syncSeconds = 0;    // inside fdatasync, all batches
int g_syncs = 0;
BE_ERR (*g_realEncode)(HBE_STREAM, uint32_t, const int16_t *, uint8_t *, uint32_t *) = nullptr;

BE_ERR timedEncode(HBE_STREAM s, uint32_t values, const int16_t *pcm, uint8_t *mp3, uint32_t *encoded)
{
    const auto t0 = Clock::now();
    const BE_ERR r = g_realEncode(s, values, pcm, mp3, encoded);
    g_lameSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
    return r;
}

class TimedFile : public Platform::TFileStream
{
public:
    using TFileStream::TFileStream;
    bool flushToDisk() override
    {
        const auto t0 = Clock::now();
        const bool ok = TFileStream::flushToDisk();
        g_syncSeconds += std::chrono::duration<double>(Clock::now() - t0).count();
        ++g_syncs;
        return ok;
    }
};

// Times every message the recorder's hidden window handles.
class TimedRecorder : public TAudioRecord
{
public:
    double longest = 0;
    double longestLame = 0;
    void WndProc(Platform::TMessage &m) override
    {
        g_lameSeconds = 0;
        const auto t0 = Clock::now();
        TAudioRecord::WndProc(m);
        const double t = std::chrono::duration<double>(Clock::now() - t0).count();
        if (t > longest) {
            longest = t;
            longestLame = g_lameSeconds;
        }
    }
};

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
    TAudioRecord::setFileStreamFactory(
        [](const QString &path) { return std::make_unique<TimedFile>(path); });

    FakeWaveInBackend fake;
    fake.setSignal(440, 0.3);
    fake.setAutoFill(true, seconds * 176400);

    TimedRecorder r;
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
    r.setEncBufferSize(5);
    r.setOutType(Mp3FileStream);
    r.setFileName(base);

    int64_t blocks = 0;
    long rssAtMinute1 = 0;
    r.setOnData([&](void *, int32_t) {
        if (++blocks == 60)
            rssAtMinute1 = rssKiB();
    });

    const double cpu0 = cpuSeconds();
    r.Open();
    while (blocks < seconds)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    r.Close();
    const double cpu = cpuSeconds() - cpu0;
    const long rssEnd = rssKiB();
    rusage u{};
    getrusage(RUSAGE_SELF, &u);

    std::printf("seconds_recorded %lld\n", static_cast<long long>(seconds));
    std::printf("cpu_seconds %.3f\n", cpu);
    std::printf("cpu_seconds_per_hour %.3f\n", cpu * 3600.0 / double(seconds));
    std::printf("peak_rss_kib %ld\n", u.ru_maxrss);
    std::printf("rss_growth_kib %ld\n", rssAtMinute1 ? rssEnd - rssAtMinute1 : 0);
    std::printf("longest_block_ms %.3f\n", r.longest * 1000);
    std::printf("longest_block_lame_ms %.3f\n", r.longestLame * 1000);
    std::printf("syncs %d\n", g_syncs);
    std::printf("sync_ms_per_batch %.3f\n", g_syncs ? g_syncSeconds * 1000 / g_syncs : 0.0);
    std::printf("failure %s\n", r.LastFailure().isEmpty() ? "none" : qPrintable(r.LastFailure()));
    return 0;
}
