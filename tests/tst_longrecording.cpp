// Three hours through the recorder at the exam settings, fed by the fake
// device as fast as the recorder takes blocks: the file must decode to the
// whole three hours, and memory must stay flat.

#include "fixtures/ExamSettings.h"
#include "fixtures/FakeWaveIn.h"
#include "recorder/AudioRecord.h"

#include <QTemporaryDir>
#include <QTest>
#include <mpg123.h>
#include <unistd.h>

namespace {

long rssKiB()
{
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Decodes the whole file with libmpg123 and counts sample frames, without
// keeping them.
int64_t decodedFrames(const QString &path, long &rate, int &channels)
{
    mpg123_handle *h = mpg123_new(nullptr, nullptr);
    if (!h)
        return -1;
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    int64_t frames = -1;
    if (mpg123_open(h, QFile::encodeName(path).constData()) == MPG123_OK) {
        int encoding = 0;
        mpg123_getformat(h, &rate, &channels, &encoding);
        std::vector<unsigned char> buffer(1 << 20);
        int64_t bytes = 0;
        for (;;) {
            size_t done = 0;
            const int r = mpg123_read(h, buffer.data(), buffer.size(), &done);
            bytes += int64_t(done);
            if (r == MPG123_NEW_FORMAT)
                mpg123_getformat(h, &rate, &channels, &encoding);
            else if (r != MPG123_OK)
                break;
        }
        frames = bytes / (2 * channels);
        mpg123_close(h);
    }
    mpg123_delete(h);
    return frames;
}

} // namespace

class TestLongRecording : public QObject
{
    Q_OBJECT

private slots:
    void threeHours()
    {
        const int64_t seconds = qEnvironmentVariableIntValue("OER_LONG_SECONDS") > 0
                                    ? qEnvironmentVariableIntValue("OER_LONG_SECONDS")
                                    : 3 * 3600;
        QTemporaryDir dir;
        FakeWaveInBackend fake;
        fake.setSignal(440, 0.3);
        fake.setAutoFill(true, seconds * 176400);

        TAudioRecord r;
        applyExamSettings(r);
        r.setFileName(dir.filePath("long"));

        int64_t blocks = 0;
        long rssAfterTenMinutes = 0;
        long rssHighest = 0;
        r.setOnData([&](void *, int32_t) {
            ++blocks;
            if (blocks == 600)
                rssAfterTenMinutes = rssKiB();
            else if (blocks > 600 && blocks % 600 == 0)
                rssHighest = std::max(rssHighest, rssKiB());
        });
        r.Open();
        while (blocks < seconds)
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        r.Close();
        QVERIFY2(r.LastFailure().isEmpty(), qPrintable(r.LastFailure()));
        QCOMPARE(blocks, seconds + 1); // and once more at close

        // Flat: what ten minutes needed is all three hours need.
        qInfo("RSS after ten minutes %ld KiB, highest later %ld KiB", rssAfterTenMinutes, rssHighest);
        QVERIFY2(rssHighest - rssAfterTenMinutes < 1024,
                 qPrintable(QString("RSS grew from %1 to %2 KiB").arg(rssAfterTenMinutes).arg(rssHighest)));

        long rate = 0;
        int channels = 0;
        const int64_t frames = decodedFrames(dir.filePath("long.Mp3"), rate, channels);
        QCOMPARE(rate, 44100L);
        QCOMPARE(channels, 2);
        // The decoder returns LAME's fixed start delay (576 encoder + 529
        // decoder samples) before the first fed sample, then pads the end to
        // a whole frame: past that delay, the length is the fed length
        // within one frame.
        const int64_t fed = seconds * 44100;
        const int64_t extra = frames - fed - 1105;
        qInfo("fed %lld frames, decoded %lld (%lld past the fixed delay)", static_cast<long long>(fed),
              static_cast<long long>(frames), static_cast<long long>(extra));
        QVERIFY2(extra >= 0 && extra < 1152, qPrintable(QString("decoded %1 frames for %2 fed").arg(frames).arg(fed)));
    }
};

QTEST_GUILESS_MAIN(TestLongRecording)
#include "tst_longrecording.moc"
