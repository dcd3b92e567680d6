// Records from the default sound-server source at the exam settings for a
// number of seconds and prints the process's CPU time and what was lost.
//   bench_live OUT_BASENAME SECONDS

#include "recorder/AudioRecord.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <cstdio>
#include <sys/resource.h>

static double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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

    TAudioRecord r;
    r.setRecBufferSize(8);
    r.setRecChannels(STEREO);
    r.setRecSamplesPerSec(s44K);
    r.setRecBitsperSample(bs16Bit);
    r.setMp3Quality(NORMAL);
    r.setMp3BitRate(b32);
    r.setMp3MaxBitRate(m320);
    r.setMp3CRC(kFalse);
    r.setMp3EnableVBR(kFalse);
    r.setEncBufferSize(5);
    r.setOutType(Mp3FileStream);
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
    std::printf("cpu_seconds %.3f\n", cpuSeconds());
    std::printf("failure %s\n", r.LastFailure().isEmpty() ? "none" : qPrintable(r.LastFailure()));
    return r.LastFailure().isEmpty() ? 0 : 1;
}
