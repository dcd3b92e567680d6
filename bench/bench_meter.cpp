// The live meter's cost and smoothness.
//   bench_meter SECONDS
// 1. CPU: SECONDS of speech-like sound (a tone whose loudness swings as
//    syllables do) go through the meter and alarm exactly as during a
//    recording: the tap's adding-up in 50 ms pieces, then a frame every 40 ms
//    (levels taken, bar, alarm, the meter repainted). Thread CPU time, per
//    recorded minute.
// 2. Frames: the real exam window records SECONDS from the sound server in
//    PULSE_SERVER (offscreen) and the gaps between the meter's frames are
//    timed: median, p99, longest. Run it with the machine loaded to see what
//    a busy exam-room PC shows.

#include "app/ExamDuration.h"
#include "app/ExamWindow.h"
#include "app/HealthPanel.h"
#include "app/LevelMeterWidget.h"
#include "health/Levels.h"
#include "health/SilenceAlarm.h"
#include "platform/Application.h"
#include "platform/Shell.h"
#include "recorder/AudioRecord.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// 16-bit stereo: a 220 Hz tone, its loudness swinging between -50 and -6 dBFS
// four times a second.
QByteArray speechLike(int64_t firstFrame, int frames)
{
    QByteArray pcm(frames * 4, Qt::Uninitialized);
    auto *out = reinterpret_cast<int16_t *>(pcm.data());
    for (int i = 0; i < frames; ++i) {
        const double t = double(firstFrame + i) / 44100.0;
        const double db = -28.0 + 22.0 * std::sin(2 * M_PI * 4.0 * t);
        const int16_t s = int16_t(std::lround(32767.0 * std::pow(10.0, db / 20.0) * std::sin(2 * M_PI * 220.0 * t)));
        out[2 * i] = out[2 * i + 1] = s;
    }
    return pcm;
}

double meterCpuPerMinute(int seconds)
{
    Platform::WAVEFORMATEX format;
    format.nChannels = 2;
    format.wBitsPerSample = 16;
    format.nSamplesPerSec = 44100;
    format.nBlockAlign = 4;
    format.nAvgBytesPerSec = 176400;
    // The sound is made first: only the meter's own work is timed.
    std::vector<QByteArray> pieces;
    for (int64_t f = 0; f < int64_t(seconds) * 44100; f += 2205)
        pieces.push_back(speechLike(f, 2205));

    LevelMeterWidget meter;
    meter.resize(446, 18);
    meter.show();
    Health::SoundLevels levels;
    levels.setFormat(format);
    Health::LevelBar bar;
    Health::SilenceAlarm alarm;
    alarm.start(0);

    const double begin = threadCpuSeconds();
    qint64 now = 0;
    size_t next = 0;
    // Pieces of 50 ms arrive; a frame every 40 ms takes what came.
    for (qint64 ms = 0; ms < qint64(seconds) * 1000; ms += 10) {
        if (ms % 50 == 0 && next < pieces.size()) {
            levels.feed(pieces[next].constData(), size_t(pieces[next].size()));
            ++next;
        }
        if (ms % 40 == 0) {
            now = ms;
            Platform::WAVEFORMATEX f;
            const Health::LevelSums sums = levels.take(&f);
            const Health::Levels l = sums.levels(f.nSamplesPerSec);
            bar.update(now, l.peakDb);
            alarm.sound(now, l.seconds, l.peakDb, l.rmsDb);
            alarm.check(now);
            meter.setLevels(bar.barDb(), bar.holdDb(), bar.clipped(), l.rmsDb);
            meter.repaint();
        }
    }
    const double used = threadCpuSeconds() - begin;
    return used * 60.0 / seconds;
}

// Times the gaps between the frames of the real window's meter.
class FrameClock : public QObject
{
public:
    QElapsedTimer clock;
    std::vector<double> gapsMs;
    qint64 lastNs = -1;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Timer) {
            const qint64 ns = clock.nsecsElapsed();
            if (lastNs >= 0)
                gapsMs.push_back(double(ns - lastNs) / 1e6);
            lastNs = ns;
        }
        return QObject::eventFilter(watched, event);
    }
};

double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_meter SECONDS\n");
        return 2;
    }
    const int seconds = std::max(1, std::atoi(argv[1]));
    std::printf("meter_cpu_seconds_per_minute %.4f\n", meterCpuPerMinute(seconds));
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        std::printf("frames skipped (no PULSE_SERVER)\n");
        return 0;
    }

    QTemporaryDir dir;
    Platform::setProgramFolder(dir.path() + "/");
    // Any box (there should be none) is answered at once.
    Platform::Application::setBoxHook([](QMessageBox *box, const Platform::BoxRecord &record) {
        std::fprintf(stderr, "box: %s\n", qPrintable(record.text));
        QMetaObject::invokeMethod(
            box, [box] { box->done(0); }, Qt::QueuedConnection);
    });
    ExamMinutes = 1000;
    TForm8 window;
    window.lblno->setText("1");
    window.lblname->setText("bench");
    window.show();
    window.cmdbeginClick(window.cmdbegin);
    if (!Recording) {
        std::fprintf(stderr, "the recording did not start\n");
        return 1;
    }
    FrameClock frames;
    frames.clock.start();
    QTimer *frameTimer = nullptr;
    for (QTimer *t : window.HealthPanel1->findChildren<QTimer *>())
        if (t->interval() == 1000 / HealthPanel::kFramesPerSecond)
            frameTimer = t;
    if (!frameTimer) {
        std::fprintf(stderr, "no frame timer\n");
        return 1;
    }
    frameTimer->installEventFilter(&frames);
    QTimer::singleShot(seconds * 1000, [&] {
        window.cmdendClick(nullptr);
        QCoreApplication::exit(0);
    });
    app.exec();
    std::printf("frames %zu\n", frames.gapsMs.size() + 1);
    std::printf("frame_gap_median_ms %.1f\n", quantile(frames.gapsMs, 0.5));
    std::printf("frame_gap_p99_ms %.1f\n", quantile(frames.gapsMs, 0.99));
    std::printf("frame_gap_max_ms %.1f\n", quantile(frames.gapsMs, 1.0));
    std::printf("failures %s\n", qPrintable(window.AudioRecord1->Failures().join("; ")));
    return 0;
}
