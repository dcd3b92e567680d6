// The WAV file output: header fields and data as an independent reader
// (libsndfile) and the raw bytes see them.

#include "fixtures/Audio.h"
#include "platform/Errors.h"
#include "recorder/AudioRecord.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <sndfile.h>

using namespace Platform;

namespace {

// Puts the four bytes together lowest first, so the result does not depend on the host's byte
// order or on alignment. Going through uint8_t keeps a byte of 0x80 or more from being
// sign-extended. Nothing checks the bounds: b must hold at least at + 4 bytes. Example: 44 ac 00
// 00 gives 0xAC44, which is 44100.
uint32_t le32(const QByteArray &b, int at)
{
    const auto *p = reinterpret_cast<const uint8_t *>(b.constData() + at);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint16_t le16(const QByteArray &b, int at)
{
    const auto *p = reinterpret_cast<const uint8_t *>(b.constData() + at);
    return uint16_t(p[0] | p[1] << 8);
}

// Gives an empty array for a file that cannot be opened as well as for an empty one, so a caller
// that needs to tell them apart must check the size.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A memory stream whose nth write (1-based) raises the platform error.
class FailingStream : public TMemoryStream
{
public:
    explicit FailingStream(int failingWrite) : m_failingWrite(failingWrite) {}
    int64_t write(const void *buffer, int64_t count) override
    {
        // The count goes up before the comparison and the throw comes before the base write, so
        // the failing write stores nothing and leaves the position alone. Only that one write
        // fails: with 2, the first and third go through.
        if (++m_writes == m_failingWrite)
            throw Error(QStringLiteral("write failed"));
        return TMemoryStream::write(buffer, count);
    }

private:
    int m_failingWrite;
    int m_writes = 0;
};

} // namespace

class tst_WavWriter : public QObject
{
    Q_OBJECT

private:
    // Shared by the tests that write files, so each needs its own file name. The folder goes away
    // with the test object.
    QTemporaryDir m_dir;

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }
    // Runs after every test function and every data row, so a factory set in one case cannot carry
    // over into the next.
    void cleanup() { TAudioRecord::setFileStreamFactory({}); }

    // Whole recordings through the WAV output, one-second blocks.
    void recordedFile_data()
    {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("blocks");
        QTest::addColumn<QByteArray>("rateBytes"); // offset 24, as stored
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("avgBytes");
        QTest::addColumn<int>("blockAlign");
        QTest::addColumn<int>("bitsPerSample");
        QTest::addColumn<int>("sfFormat");

        // The rate bytes are 44100 = 0xAC44, lowest byte first. A frame is 2 channels of 2 bytes,
        // so blockAlign is 4 and avgBytes is 44100 * 4 = 176400.
        QTest::newRow("44100 16-bit stereo, three blocks")
            << int(s44K) << int(bs16Bit) << int(STEREO) << 3 << QByteArray::fromHex("44ac0000") << 2 << 176400 << 4
            << 16 << int(SF_FORMAT_PCM_16);
        // 96000 is 0x17700, a rate that needs the third byte of the field. Joint stereo is stored
        // as two plain channels.
        QTest::newRow("96000 16-bit joint stereo, one block")
            << int(s96K) << int(bs16Bit) << int(JSTEREO) << 1 << QByteArray::fromHex("00770100") << 2 << 384000 << 4
            << 16 << int(SF_FORMAT_PCM_16);
        // One byte per frame, so avgBytes equals the rate. WAV keeps 8-bit samples unsigned, hence
        // the U8 format.
        QTest::newRow("8000 8-bit mono, two blocks")
            << int(s8K) << int(bs8Bit) << int(MONO) << 2 << QByteArray::fromHex("401f0000") << 1 << 8000 << 1 << 8
            << int(SF_FORMAT_PCM_U8);
        // With no block the file must still be a complete header of 44 bytes whose data length is
        // 0.
        QTest::newRow("22050 16-bit mono, no block")
            << int(s22K) << int(bs16Bit) << int(MONO) << 0 << QByteArray::fromHex("22560000") << 1 << 44100 << 2 << 16
            << int(SF_FORMAT_PCM_16);
    }

    void recordedFile()
    {
        QFETCH(int, rate);
        QFETCH(int, bits);
        QFETCH(int, mode);
        QFETCH(int, blocks);
        QFETCH(QByteArray, rateBytes);
        QFETCH(int, channels);
        QFETCH(int, avgBytes);
        QFETCH(int, blockAlign);
        QFETCH(int, bitsPerSample);
        QFETCH(int, sfFormat);

        TAudioRecord rec;
        rec.setRecChannels(LMODE(mode));
        rec.setRecSamplesPerSec(TSamplesPerSec(rate));
        rec.setRecBitsperSample(TBitsperSample(bits));
        rec.setOutType(WAVFileStream);
        // The row's name becomes the file name, so no row overwrites another's recording.
        rec.setFileName(m_dir.filePath(QString::fromLatin1(QTest::currentDataTag())));
        QList<int32_t> counts;
        // A QVERIFY that fails here leaves only the lambda. The count is then not appended, so the
        // comparison of the counts after FinishOutput fails too.
        rec.setOnData([&](void *data, int32_t count) {
            QVERIFY(data == nullptr);
            counts << count;
        });

        QVERIFY(rec.PrepareOutput());
        const QString path = rec.FileName() + ".wav";
        QCOMPARE(rec.OutputPath(), path);
        // The rate column holds the enum's value, which is also the index into kSampleRates. The
        // value in hertz comes from that table.
        const int sampleRate = int(kSampleRates[rate]);
        QByteArray fed;
        QList<int32_t> expectedCounts;
        for (int i = 0; i < blocks; ++i) {
            // The last argument moves on by one second of frames per block: 0, 44100 and 88200 in
            // the first row.
            const QByteArray block =
                makeSine(440, 1.0, sampleRate, channels, bitsPerSample, 0.5, int64_t(i) * sampleRate);
            QCOMPARE(block.size(), avgBytes);
            rec.ProcessBlock(block.constData(), int32_t(block.size()));
            fed += block;
            // The callback reports the size of the file so far with its header, not the size of
            // the block: 176444, 352844, 529244 for the first row.
            expectedCounts << int32_t(44 + fed.size());
        }
        // Must come before the file is read, because the final lengths are checked below.
        // Comparing the counts afterwards also shows that finishing makes no further callback.
        rec.FinishOutput();
        QCOMPARE(counts, expectedCounts);
        QCOMPARE(rec.LastFailure(), QString());

        const QByteArray file = fileBytes(path);
        // Compared first, because the fixed offsets read below are not bounds-checked.
        QCOMPARE(file.size(), 44 + fed.size());
        QCOMPARE(file.left(4), QByteArray("RIFF"));
        // The RIFF length leaves out its own 8 bytes of tag and length, so the header's share is
        // 44 - 8 = 36.
        QCOMPARE(le32(file, 4), uint32_t(36 + fed.size()));
        QCOMPARE(file.mid(8, 8), QByteArray("WAVEfmt "));
        QCOMPARE(le32(file, 16), 16u);
        QCOMPARE(le16(file, 20), 1);
        QCOMPARE(le16(file, 22), channels);
        QCOMPARE(file.mid(24, 4), rateBytes);
        QCOMPARE(le32(file, 28), uint32_t(avgBytes));
        QCOMPARE(le16(file, 32), blockAlign);
        QCOMPARE(le16(file, 34), bitsPerSample);
        QCOMPARE(file.mid(36, 4), QByteArray("data"));
        QCOMPARE(le32(file, 40), uint32_t(fed.size()));
        QCOMPARE(file.mid(44), fed);

        const WavInfo wav = readWav(path);
        QVERIFY2(wav.ok, qPrintable(wav.error));
        QCOMPARE(wav.sampleRate, sampleRate);
        QCOMPARE(wav.channels, channels);
        QCOMPARE(wav.format, sfFormat);
        QCOMPARE(wav.frames, int64_t(blocks) * sampleRate);
        QVERIFY(wav.pcm == fed);
    }

    // The three full blocks of the exam format: the lengths in the header.
    void threeBlocksOfTheExamFormat()
    {
        // Rate, width and channels stay at the recorder's defaults; the two lengths checked here
        // come only from the bytes fed: 3 * 176400 = 529200, and 36 more for RIFF.
        TAudioRecord rec;
        rec.setOutType(WAVFileStream);
        rec.setFileName(m_dir.filePath("exam"));
        rec.setOnData([](void *, int32_t) {});
        QVERIFY(rec.PrepareOutput());
        const QByteArray block(176400, '\x11');
        for (int i = 0; i < 3; ++i)
            rec.ProcessBlock(block.constData(), block.size());
        rec.FinishOutput();
        const QByteArray file = fileBytes(m_dir.filePath("exam.wav"));
        QCOMPARE(le32(file, 40), 529200u);
        QCOMPARE(le32(file, 4), 529236u);
    }

    // Directly on a stream: positions left behind, results.
    void initAndDeInitOnAStream()
    {
        TAudioRecord rec;
        TMemoryStream s;
        QCOMPARE(rec.InitWavFile(&s), 0);
        QCOMPARE(s.size(), 44);
        QCOMPARE(s.position(), 44);
        const QByteArray header(s.memory(), 44);
        // Both lengths stay 0 until DeInitWavFile fills them in.
        QCOMPARE(le32(header, 4), 0u);
        QCOMPARE(le32(header, 40), 0u);
        const QByteArray pcm(1000, '\x22');
        // Relies on the position InitWavFile left: the sound lands directly behind the header.
        s.write(pcm.constData(), pcm.size());
        QCOMPARE(rec.DeInitWavFile(&s), 0);
        // Left after the data length field, not at the end.
        QCOMPARE(s.position(), 44);
        QCOMPARE(s.size(), 1044);
        const QByteArray all(s.memory(), int(s.size()));
        QCOMPARE(le32(all, 4), 1036u);
        QCOMPARE(le32(all, 40), 1000u);
        QCOMPARE(all.mid(44), pcm);
    }

    // The header is written at the stream's position, which is 0 for a
    // freshly created file; a second completion is harmless.
    void deInitTwiceGivesTheSameHeader()
    {
        // The first completion leaves the position at 44, so the second must take its lengths from
        // the stream's size. For these 48 bytes they are 40 and 4.
        TAudioRecord rec;
        TMemoryStream s;
        rec.InitWavFile(&s);
        s.write("abcd", 4);
        rec.DeInitWavFile(&s);
        const QByteArray once(s.memory(), int(s.size()));
        QCOMPARE(rec.DeInitWavFile(&s), 0);
        QCOMPARE(QByteArray(s.memory(), int(s.size())), once);
    }

    void failures_data()
    {
        QTest::addColumn<bool>("init");
        QTest::addColumn<int>("failingWrite");
        QTest::addColumn<uint>("riffAfter");
        QTest::addColumn<uint>("dataAfter");
        // DeInit on a 100-byte stream: RIFF becomes 92, data 56.
        QTest::newRow("init, the header write raises") << true << 1 << 0u << 0u;
        QTest::newRow("deinit, the RIFF length write raises") << false << 1 << 0u << 0u;
        // RIFF at 92 with data still 0 shows that the RIFF length is written before the data
        // length.
        QTest::newRow("deinit, the data length write raises") << false << 2 << 92u << 0u;
    }

    // A raised failure gives 1 and the later steps are not done.
    void failures()
    {
        QFETCH(bool, init);
        QFETCH(int, failingWrite);
        QFETCH(uint, riffAfter);
        QFETCH(uint, dataAfter);
        TAudioRecord rec;
        if (init) {
            FailingStream s(failingWrite);
            QCOMPARE(rec.InitWavFile(&s), 1);
            // Size 0 shows that no part of the header was stored.
            QCOMPARE(s.size(), 0);
            return;
        }
        FailingStream s(failingWrite + 1); // the setup write below is the first
        // Zero bytes, so a length field that was never written reads back as 0.
        QByteArray body(100, '\0');
        s.write(body.constData(), body.size());
        QCOMPARE(rec.DeInitWavFile(&s), 1);
        const QByteArray all(s.memory(), int(s.size()));
        QCOMPARE(le32(all, 4), riffAfter);
        QCOMPARE(le32(all, 40), dataAfter);
    }

    // A null stream gives the same result 1 as a raised failure, and raises nothing itself.
    void nullStream()
    {
        TAudioRecord rec;
        QCOMPARE(rec.InitWavFile(nullptr), 1);
        QCOMPARE(rec.DeInitWavFile(nullptr), 1);
    }

    // A short count is not a failure of the writer itself (the routing
    // notices it).
    void shortWriteIsNotAResult()
    {
        TAudioRecord rec;
        // The stream ends up with 20 of the header's 44 bytes, yet the result is 0.
        ShortWriteStream s(20);
        QCOMPARE(rec.InitWavFile(&s), 0);
        QCOMPARE(s.size(), 20);
    }

    // Each length field holds the low 32 bits of its value; a sparse file
    // past 4 GiB costs no space.
    void lengthsPastFourGiB()
    {
        TAudioRecord rec;
        const QString path = m_dir.filePath("huge.wav");
        TFileStream f(path);
        QCOMPARE(rec.InitWavFile(&f), 0);
        // The cast comes before the shift, since shifting a 32-bit int by 32 is undefined. The
        // lengths are 2^32 + 92 and 2^32 + 56, which leave 92 and 56 in their low halves.
        const int64_t size = (int64_t(1) << 32) + 100;
        f.setSize(size);
        QCOMPARE(rec.DeInitWavFile(&f), 0);
        uint8_t field[4];
        // Only the two fields are read back, never the whole file.
        f.seek(4);
        f.read(field, 4);
        QCOMPARE(le32(QByteArray(reinterpret_cast<char *>(field), 4), 0), 92u);
        f.seek(40);
        f.read(field, 4);
        QCOMPARE(le32(QByteArray(reinterpret_cast<char *>(field), 4), 0), 56u);
        f.setSize(0);
    }
};

QTEST_MAIN(tst_WavWriter)
#include "tst_wavwriter.moc"
