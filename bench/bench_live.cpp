// Records from the default sound-server source at the exam settings for a
// number of seconds, as the exam window does, and prints the process's CPU
// time, how much sound reached the recorder, how much the program dropped,
// the gaps it filled, and how its memory grew.
//   bench_live OUT_BASENAME SECONDS [HOLD_AT HOLD_SECONDS]
// With HOLD_AT, the GUI thread is held for HOLD_SECONDS (it sleeps in a
// timer) HOLD_AT seconds in, as a stuck desktop would hold it. A hold of the
// whole process is made from outside (SIGSTOP, SIGCONT); see bench/run.

#include "fixtures/ExamSettings.h"
#include "recorder/AudioRecord.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>
#include <QTimer>
#include <cstdio>
#include <sys/resource.h>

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

// Counts the captured bytes that reach the recorder's hidden window.
class CountingRecorder : public TAudioRecord
{
public:
    int64_t bytes = 0;
    void WndProc(Platform::TMessage &m) override
    {
        if (m.Msg == Platform::MM_WIM_DATA && m.WParam != 0)
            bytes += reinterpret_cast<const Platform::WAVEHDR *>(m.LParam)->dwBytesRecorded;
        TAudioRecord::WndProc(m);
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_live OUT_BASENAME SECONDS [HOLD_AT HOLD_SECONDS]\n");
        return 2;
    }
    const QString base = QString::fromLocal8Bit(argv[1]);
    const int seconds = std::atoi(argv[2]);
    const int holdAt = argc >= 5 ? std::atoi(argv[3]) : -1;
    const int holdSeconds = argc >= 5 ? std::atoi(argv[4]) : 0;
    QFile::remove(base + ".Mp3");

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
    std::printf("failure %s\n", r.Failures().isEmpty() ? "none" : qPrintable(r.Failures().join(QStringLiteral(" | "))));
    return r.DroppedBytes() == 0 && otherFailures == 0 ? 0 : 1;
}
