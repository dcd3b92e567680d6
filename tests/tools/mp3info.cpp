// Prints what libmpg123 reads from an MP3 file, for the shell-driven tests:
//   seconds=<decoded length> rate=<Hz> channels=<n> kbps=<first frame> hz=<dominant frequency>

#include "fixtures/Audio.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: mp3info FILE\n");
        return 2;
    }
    const DecodedMp3 d = decodeMp3File(QString::fromLocal8Bit(argv[1]));
    if (!d.ok) {
        std::printf("error=%s\n", qPrintable(d.error));
        return 1;
    }
    const double hz = d.samples.empty() ? 0.0 : dominantFrequency(d.samples, d.channels, int(d.rate));
    std::printf("seconds=%.3f rate=%ld channels=%d kbps=%d hz=%.1f\n", d.seconds(), d.rate, d.channels,
                d.bitrateKbps, hz);
    return 0;
}
