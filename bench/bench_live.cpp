// Records from the default sound-server source at the exam settings for a
// number of seconds, as the exam window does, and prints the process's CPU
// time, how much sound reached the recorder and how much was dropped.
//   bench_live OUT_BASENAME SECONDS

#include "fixtures/ExamSettings.h"
#include "recorder/AudioRecord.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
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
        std::fprintf(stderr, "usage: bench_live OUT_BASENAME SECONDS\n");
        return 2;
    }
    const QString base = QString::fromLocal8Bit(argv[1]);
    const int seconds = std::atoi(argv[2]);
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
    QTimer::singleShot(seconds * 1000, [&] {
        r.Close();
        QCoreApplication::exit(0);
    });
    app.exec();

    // The recorder reports dropped bytes as its failure; any other failure
    // leaves the count unknown.
    const QString failure = r.LastFailure();
    const QRegularExpressionMatch dropped =
        QRegularExpression(QStringLiteral("(\\d+) bytes arrived with no free buffer")).match(failure);
    std::printf("cpu_seconds %.3f\n", cpuSeconds());
    std::printf("seconds_recorded %.3f\n", double(r.bytes) / double(r.Format().nAvgBytesPerSec));
    std::printf("dropped_bytes %s\n",
                failure.isEmpty() ? "0" : dropped.hasMatch() ? qPrintable(dropped.captured(1)) : "unknown");
    std::printf("failure %s\n", failure.isEmpty() ? "none" : qPrintable(failure));
    return failure.isEmpty() ? 0 : 1;
}
