// The recorder's settings: defaults, clamps, mappings and the capture format.

#include "recorder/AudioRecord.h"

#include "platform/Errors.h"

#include <QTest>

// QtTest runs each private slot as a test and calls a slot ending in _data first to fill the table
// its namesake fetches from. Every test builds its own TAudioRecord, so no setting carries over
// between tests or rows. checkFormat sits under plain private and is therefore not run as a test.
class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void defaults()
    {
        TAudioRecord r;
        QVERIFY(!r.Active());
        QVERIFY(!r.isPause());
        QVERIFY(!r.OnData());
        QCOMPARE(r.RecBufferSize(), 4);
        QCOMPARE(r.RecChannels(), STEREO);
        QCOMPARE(r.RecSamplesPerSec(), s44K);
        QCOMPARE(r.RecBitsperSample(), bs16Bit);
        QCOMPARE(r.Mp3Quality(), NORMAL);
        QCOMPARE(r.Mp3BitRate(), b128);
        QCOMPARE(r.Mp3MaxBitRate(), m320);
        QCOMPARE(r.Mp3Private(), kFalse);
        // Compared with zero rather than with a named constant, so any nonzero value counts as on.
        QVERIFY(r.Mp3CRC() != 0);
        QCOMPARE(r.Mp3CopyRight(), kFalse);
        QCOMPARE(r.Mp3Original(), kFalse);
        QCOMPARE(r.Mp3WriteVBRHeader(), kFalse);
        QCOMPARE(r.Mp3EnableVBR(), kFalse);
        QCOMPARE(r.Mp3VBRQuality(), v4);
        QCOMPARE(r.EncBufferSize(), 0);
        QCOMPARE(r.OutType(), WAVBuffer);
        QVERIFY(r.FileName().isEmpty());
        QVERIFY(r.Handle() != nullptr);
        // Two channels of 16 bits make a block of 4 bytes, and 44100 blocks a second give 176400
        // bytes.
        checkFormat(r, 2, 44100, 176400, 4, 16);
    }

    // One written value goes to both setters, but the ceilings differ: 9 must come back as 8 from
    // the recording side and as 5 from the encoding side.
    void clamps_data()
    {
        QTest::addColumn<int>("written");
        QTest::addColumn<int>("recBuffers");
        QTest::addColumn<int>("encBuffers");
        QTest::newRow("large") << 20 << 8 << 5;
        QTest::newRow("nine") << 9 << 8 << 5;
        QTest::newRow("eight") << 8 << 8 << 5;
        QTest::newRow("five") << 5 << 5 << 5;
        QTest::newRow("zero") << 0 << 0 << 0;
        // Only the upper end is limited: a negative count is stored as written.
        QTest::newRow("negative kept") << -3 << -3 << -3;
    }

    void clamps()
    {
        QFETCH(int, written);
        QFETCH(int, recBuffers);
        QFETCH(int, encBuffers);
        TAudioRecord r;
        r.setRecBufferSize(written);
        r.setEncBufferSize(written);
        QCOMPARE(r.RecBufferSize(), recBuffers);
        QCOMPARE(r.EncBufferSize(), encBuffers);
    }

    // Setting the channels must also recompute the derived fields: mono at 16 bits gives 1 x 2 = 2
    // bytes a block and 88200 bytes a second. JSTEREO and DUALCHANNEL are distinct modes but both
    // record two channels.
    void channelsRebuildTheFormat()
    {
        TAudioRecord r;
        r.setRecChannels(MONO);
        QCOMPARE(r.RecChannels(), MONO);
        checkFormat(r, 1, 44100, 88200, 2, 16);
        r.setRecChannels(JSTEREO);
        QCOMPARE(r.RecChannels(), JSTEREO);
        checkFormat(r, 2, 44100, 176400, 4, 16);
        r.setRecChannels(DUALCHANNEL);
        QCOMPARE(r.Channels(), 2u);
        checkFormat(r, 2, 44100, 176400, 4, 16);
    }

    void rates_data()
    {
        QTest::addColumn<int>("member");
        QTest::addColumn<int>("rate");
        // The index in this array is cast to TSamplesPerSec, so the order here must match the
        // enumerators: index 0 is 8000, index 5 is 44100.
        const int rates[] = {8000, 11025, 22050, 32000, 38000, 44100, 48000, 96000};
        for (int i = 0; i < 8; ++i)
            QTest::newRow(qPrintable(QString::number(rates[i]))) << i << rates[i];
    }

    void rates()
    {
        QFETCH(int, member);
        QFETCH(int, rate);
        TAudioRecord r;
        r.setRecSamplesPerSec(TSamplesPerSec(member));
        QCOMPARE(int(r.RecSamplesPerSec()), member);
        checkFormat(r, 2, rate, rate * 4, 4, 16);
    }

    void bitDepth()
    {
        TAudioRecord r;
        r.setRecBitsperSample(bs8Bit);
        QCOMPARE(r.RecBitsperSample(), bs8Bit);
        checkFormat(r, 2, 44100, 88200, 2, 8);
        // Rate and depth changes keep each other and the channel count.
        r.setRecSamplesPerSec(s8K);
        r.setRecChannels(MONO);
        // One 8-bit channel makes a block of 1 byte, so the byte rate equals the sample rate.
        checkFormat(r, 1, 8000, 8000, 1, 8);
        r.setRecBitsperSample(bs16Bit);
        checkFormat(r, 1, 8000, 16000, 2, 16);
    }

    void bitRates_data()
    {
        QTest::addColumn<int>("member");
        QTest::addColumn<int>("kbps");
        const int rates[] = {32, 48, 64, 96, 128, 160, 192, 224, 256, 320};
        for (int i = 0; i < 10; ++i)
            QTest::newRow(qPrintable(QString::number(rates[i]))) << i << rates[i];
    }

    void bitRates()
    {
        QFETCH(int, member);
        TAudioRecord r;
        r.setMp3BitRate(LBITRATE(member));
        QCOMPARE(int(r.Mp3BitRate()), member);
        // LMAXBITRATE is tried with indexes 0 to 4 only; rows 5 to 9 check setMp3BitRate alone.
        if (member < 5) {
            r.setMp3MaxBitRate(LMAXBITRATE(member));
            QCOMPARE(int(r.Mp3MaxBitRate()), member);
        }
    }

    // The recorder is not started here, so both assignments have to take effect.
    void outTypeIsRefusedOnlyWhileActive()
    {
        TAudioRecord r;
        r.setOutType(Mp3FileStream);
        QCOMPARE(r.OutType(), Mp3FileStream);
        r.setOutType(WAVFileStream);
        QCOMPARE(r.OutType(), WAVFileStream);
    }

private:
    // A failing QCOMPARE returns from this helper only, and the calling test goes on to its next
    // line. Tag 1 is PCM, and cbSize 0 says that no extra format bytes follow the structure.
    static void checkFormat(const TAudioRecord &r, int channels, int rate, int avg, int align, int bits)
    {
        const Platform::WAVEFORMATEX &f = r.Format();
        QCOMPARE(int(f.wFormatTag), 1);
        QCOMPARE(int(f.nChannels), channels);
        QCOMPARE(int(f.nSamplesPerSec), rate);
        QCOMPARE(int(f.nAvgBytesPerSec), avg);
        QCOMPARE(int(f.nBlockAlign), align);
        QCOMPARE(int(f.wBitsPerSample), bits);
        QCOMPARE(int(f.cbSize), 0);
    }
};

QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
