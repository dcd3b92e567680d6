// Encodes raw 44100 Hz 16-bit stereo PCM to MP3 at the exam settings through
// the encoder binding, in six-second batches as the recorder does, and prints
// the CPU time and the output size.
//   bench_encode IN.raw OUT.mp3

#include "encoder/LameEnc.h"
#include "platform/Streams.h"
#include "recorder/AudioRecord.h"

#include <QCoreApplication>
#include <QFile>
#include <cstdio>
#include <sys/resource.h>

// Measures what encoding costs by reading the process's CPU time before and after one pass over
// the input. The settings object configures the encoder binding, which then turns each batch into
// MP3 data appended to the output, until a final call ends the stream.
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
        std::fprintf(stderr, "usage: bench_encode IN.raw OUT.mp3\n");
        return 2;
    }
    TAudioRecord settings;
    settings.setRecChannels(STEREO);
    settings.setRecSamplesPerSec(s44K);
    settings.setRecBitsperSample(bs16Bit);
    settings.setMp3Quality(NORMAL);
    settings.setMp3BitRate(b32);
    settings.setMp3MaxBitRate(m320);
    settings.setMp3CRC(kFalse);
    settings.setMp3EnableVBR(kFalse);
    settings.setMp3VBRQuality(v4);

    QFile in(QString::fromLocal8Bit(argv[1]));
    if (!in.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const double start = cpuSeconds();
    Platform::TFileStream out(QString::fromLocal8Bit(argv[2]));
    // Must come before the first batch: EncodeMp3Stream is given no settings and relies on the
    // state set up here.
    settings.SetMp3Enc();
    Platform::TMemoryStream batch;
    const qint64 batchBytes = 6 * 176400;
    QByteArray buffer(int(batchBytes), Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), batchBytes);
        if (n <= 0)
            break;
        // Empties the reused stream, or a short last batch would keep old samples behind it: ten
        // seconds of input leave 705600 bytes for the second batch, after a first of 1058400.
        batch.setSize(0);
        batch.write(buffer.constData(), n);
        batch.seek(0);
        if (Lame_Enc::EncodeMp3Stream(batch, out) != 0) {
            std::fprintf(stderr, "encoding failed\n");
            return 1;
        }
    }
    // Ends the stream into the file before the CPU time and size are taken, so both include the
    // encoder's last output.
    Lame_Enc::DeInitMp3StreamTo(out);
    const double cpu = cpuSeconds() - start;
    std::printf("cpu_seconds %.3f\nbytes %lld\n", cpu, static_cast<long long>(out.size()));
    return 0;
}
