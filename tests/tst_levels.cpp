// The meter's maths: peak and RMS in dBFS of generated PCM, the floor for
// silence, the clip mark, and the bar's fall-back and hold on the clock seam.

#include "fixtures/Audio.h"
#include "health/Levels.h"
#include "platform/Clock.h"

#include <QTest>
#include <cmath>

using namespace Health;

namespace {

Platform::WAVEFORMATEX pcmFormat(int channels, int bits, int rate = 44100)
{
    Platform::WAVEFORMATEX f;
    f.nChannels = uint16_t(channels);
    f.wBitsPerSample = uint16_t(bits);
    f.nSamplesPerSec = uint32_t(rate);
    f.nBlockAlign = uint16_t(channels * bits / 8);
    f.nAvgBytesPerSec = f.nBlockAlign * f.nSamplesPerSec;
    return f;
}

QByteArray square(double seconds, int rate, int channels, int16_t high)
{
    QByteArray pcm;
    const int frames = int(seconds * rate);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            const int16_t v = (i / 50) % 2 ? high : int16_t(-high - (high == 32767 ? 1 : 0));
            pcm.append(reinterpret_cast<const char *>(&v), 2);
        }
    return pcm;
}

qint64 clockMs()
{
    return std::llround(Platform::Now() * 86400000.0);
}

} // namespace

class TestLevels : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { Platform::resetClock(); }

    // A sine of amplitude A (of full scale) peaks at 20·log10(A) and has an
    // RMS 3.01 dB below that.
    void sinesGiveTheirLevels_data()
    {
        QTest::addColumn<double>("amplitude");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("bits");
        QTest::addColumn<double>("peakDb");
        QTest::addColumn<double>("rmsDb");
        QTest::newRow("half scale, stereo 16-bit") << 0.5 << 2 << 16 << -6.02 << -9.03;
        QTest::newRow("-20 dBFS, mono 16-bit") << 0.1 << 1 << 16 << -20.0 << -23.01;
        QTest::newRow("-40 dBFS, stereo 16-bit") << 0.01 << 2 << 16 << -40.0 << -43.01;
        QTest::newRow("-60 dBFS, mono 16-bit") << 0.001 << 1 << 16 << -60.0 << -63.01;
    }
    void sinesGiveTheirLevels()
    {
        QFETCH(double, amplitude);
        QFETCH(int, channels);
        QFETCH(int, bits);
        QFETCH(double, peakDb);
        QFETCH(double, rmsDb);
        // 1 kHz: a whole number of periods in 0.1 s, and samples near the
        // crest.
        const QByteArray pcm = makeSine(1000, 0.1, 44100, channels, bits, amplitude);
        const Levels l = measure(pcm.constData(), size_t(pcm.size()), pcmFormat(channels, bits));
        QVERIFY2(std::fabs(l.peakDb - peakDb) <= 0.1, qPrintable(QString::number(l.peakDb)));
        QVERIFY2(std::fabs(l.rmsDb - rmsDb) <= 0.1, qPrintable(QString::number(l.rmsDb)));
        QVERIFY(std::fabs(l.seconds - 0.1) < 1e-3);
    }

    void zerosGiveTheFloor_data()
    {
        QTest::addColumn<int>("bits");
        QTest::newRow("16-bit") << 16;
        QTest::newRow("8-bit (128 is zero)") << 8;
    }
    void zerosGiveTheFloor()
    {
        QFETCH(int, bits);
        const QByteArray pcm(4410 * 2 * bits / 8, bits == 8 ? char(128) : char(0));
        const Levels l = measure(pcm.constData(), size_t(pcm.size()), pcmFormat(2, bits));
        QCOMPARE(l.peakDb, kFloorDb);
        QCOMPARE(l.rmsDb, kFloorDb);
        // The floor lies below the quietest sample 16 bits can hold.
        const int16_t lsb[] = {1, -1};
        QVERIFY(measure(lsb, sizeof lsb, pcmFormat(1, 16)).peakDb > kFloorDb);
        QVERIFY(measure(lsb, sizeof lsb, pcmFormat(1, 16)).peakDb < -90.0);
    }

    void clipMarkAtMinusOneDbfs_data()
    {
        QTest::addColumn<int>("high");
        QTest::addColumn<bool>("clipped");
        QTest::newRow("full-scale square") << 32767 << true;
        QTest::newRow("square at -0.9 dBFS") << int(32768 * std::pow(10.0, -0.9 / 20)) << true;
        QTest::newRow("square at -1.2 dBFS") << int(32768 * std::pow(10.0, -1.2 / 20)) << false;
    }
    void clipMarkAtMinusOneDbfs()
    {
        QFETCH(int, high);
        QFETCH(bool, clipped);
        const QByteArray pcm = square(0.05, 44100, 2, int16_t(high));
        const Levels l = measure(pcm.constData(), size_t(pcm.size()), pcmFormat(2, 16));
        LevelBar bar;
        bar.update(0, l.peakDb);
        QCOMPARE(bar.clipped(), clipped);
        if (clipped) {
            // The square's RMS equals its peak.
            QVERIFY(std::fabs(l.rmsDb - l.peakDb) < 0.01);
            // The mark stays lit for two seconds, then goes out.
            bar.update(1999, -30);
            QVERIFY(bar.clipped());
            bar.update(2000, -30);
            QVERIFY(!bar.clipped());
        }
    }

    // Pieces fed one by one add up to the whole, and a take empties.
    void soundLevelsAddUpAcrossPieces()
    {
        const auto format = pcmFormat(2, 16);
        const QByteArray quiet = makeSine(1000, 0.2, 44100, 2, 16, 0.01);
        const QByteArray loud = makeSine(1000, 0.2, 44100, 2, 16, 0.5);
        SoundLevels levels;
        levels.setFormat(format);
        // Odd piece sizes, as a server hands them, split samples in two.
        const QByteArray both = quiet + loud;
        for (qsizetype at = 0; at < both.size(); at += 1001)
            levels.feed(both.constData() + at, size_t(qMin<qsizetype>(1001, both.size() - at)));
        Platform::WAVEFORMATEX seen;
        const LevelSums sums = levels.take(&seen);
        QCOMPARE(seen.nSamplesPerSec, 44100u);
        QCOMPARE(sums.bytes, uint64_t(both.size()));
        const Levels l = sums.levels(44100);
        QVERIFY(std::fabs(l.peakDb - -6.02) <= 0.1);
        QVERIFY(std::fabs(l.seconds - 0.4) < 0.01);
        QCOMPARE(levels.take().bytes, uint64_t(0));
    }

    // Times from the clock seam: the bar falls 20 dB in 1.7 s, the hold mark
    // stays 2 s and then rides the bar down.
    void fallBackAndHoldFollowTheClock_data()
    {
        QTest::addColumn<qint64>("afterMs");
        QTest::addColumn<double>("barDb");
        QTest::addColumn<double>("holdDb");
        QTest::newRow("at once") << qint64(0) << -6.0 << -6.0;
        QTest::newRow("0.85 s: 10 dB down") << qint64(850) << -16.0 << -6.0;
        QTest::newRow("1.7 s: 20 dB down") << qint64(1700) << -26.0 << -6.0;
        QTest::newRow("1.99 s: hold still up") << qint64(1990) << -29.41 << -6.0;
        QTest::newRow("2.5 s: hold on the bar") << qint64(2500) << -35.41 << -35.41;
        QTest::newRow("8 s: floor") << qint64(8000) << kFloorDb << kFloorDb;
    }
    void fallBackAndHoldFollowTheClock()
    {
        QFETCH(qint64, afterMs);
        QFETCH(double, barDb);
        QFETCH(double, holdDb);
        Platform::setClock(QDateTime(QDate(2024, 3, 1), QTime(9, 30, 5)));
        LevelBar bar;
        bar.update(clockMs(), -6.0);
        // The meter's frames go on at 40 ms with silence.
        for (qint64 t = 40; t <= afterMs; t += 40) {
            Platform::advanceClock(40);
            bar.idle(clockMs());
        }
        Platform::advanceClock(afterMs % 40);
        bar.idle(clockMs());
        QVERIFY2(std::fabs(bar.barDb() - barDb) <= 0.1, qPrintable(QString::number(bar.barDb())));
        QVERIFY2(std::fabs(bar.holdDb() - holdDb) <= 0.1, qPrintable(QString::number(bar.holdDb())));
    }

    // A louder peak lifts bar and hold at once; a step back of the clock
    // counts as no time.
    void louderPeaksAndClockSteps()
    {
        LevelBar bar;
        bar.update(1000, -30);
        bar.update(1500, -10);
        QCOMPARE(bar.barDb(), -10.0);
        QCOMPARE(bar.holdDb(), -10.0);
        bar.update(500, kFloorDb); // the clock stepped back
        QCOMPARE(bar.barDb(), -10.0);
        bar.update(1500 + 1700, kFloorDb);
        QVERIFY(std::fabs(bar.barDb() - -30.0) <= 0.1);
    }
};

QTEST_GUILESS_MAIN(TestLevels)
#include "tst_levels.moc"
