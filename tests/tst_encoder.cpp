// The MP3 encoder binding: chunking and guards with stand-in entry points, and
// real LAME output read back with libmpg123.

#include "encoder/LameEnc.h"
#include "fixtures/Audio.h"
#include "fixtures/ExamSettings.h"
#include "recorder/AudioRecord.h"

#include <QTest>
#include <stdexcept>

using namespace Lame_Enc;

namespace {

// Stand-in entry points that record every call and make recognisable output:
// each encoder call yields values / 8 bytes of the call's number.
struct StandIn
{
    // Any value but BE_ERR_SUCCESSFUL makes the start return it at once, before the sizes and the
    // stream handle are written.
    BE_ERR initResult = BE_ERR_SUCCESSFUL;
    // Counts samples per channel here: with a block align of 4 the tests expect chunks of 1152 * 4
    // = 4608 bytes, with 2 chunks of 2304 bytes.
    uint32_t samplesPerChunk = 1152;
    uint32_t maximumOutput = 1000;
    int failOnCall = 0; // 1-based encoder call that fails
    BE_ERR failCode = 42;
    uint32_t flushBytes = 17;
    bool throwInFlush = false;
    // One entry per encoder call. Its size doubles as the call number, so clearing it also
    // restarts the numbering that failOnCall and the fill byte use.
    std::vector<uint32_t> valueCounts;
    // At most the first four samples of each call, copied because the caller's staging memory may
    // be reused for the next piece.
    std::vector<std::vector<int16_t>> firstValues;
    int closes = 0;
    int flushes = 0;
};

// The entry points are plain functions with no context argument, so they reach the current test's
// record through this pointer. init() must set it before any of them runs.
StandIn *g_standIn = nullptr;

BE_ERR standInInit(BE_CONFIG *, uint32_t *samples, uint32_t *maxOut, HBE_STREAM *stream)
{
    if (g_standIn->initResult != BE_ERR_SUCCESSFUL)
        return g_standIn->initResult;
    *samples = g_standIn->samplesPerChunk;
    *maxOut = g_standIn->maximumOutput;
    *stream = 0x5EED;
    return BE_ERR_SUCCESSFUL;
}

// The result is predictable from the input: call 1 with 2304 values yields 288 bytes of 0x01. The
// division rounds down, so fewer than 8 values yield no bytes at all.
BE_ERR standInEncode(HBE_STREAM, uint32_t values, const int16_t *pcm, uint8_t *mp3, uint32_t *encoded)
{
    // Recorded before the failure check, so a failing call is counted too: with failOnCall = 2 the
    // list ends with two entries.
    g_standIn->valueCounts.push_back(values);
    // The minimum keeps the copy inside a tail shorter than four values.
    g_standIn->firstValues.emplace_back(pcm, pcm + std::min<uint32_t>(values, 4));
    const int call = int(g_standIn->valueCounts.size());
    if (call == g_standIn->failOnCall)
        return g_standIn->failCode;
    *encoded = values / 8;
    std::memset(mp3, call, *encoded);
    return BE_ERR_SUCCESSFUL;
}

BE_ERR standInDeinit(HBE_STREAM, uint8_t *mp3, uint32_t *flushed)
{
    // Counted before the throw, so an attempted flush shows up even when it fails.
    ++g_standIn->flushes;
    if (g_standIn->throwInFlush)
        throw std::runtime_error("flush failed");
    *flushed = g_standIn->flushBytes;
    std::memset(mp3, 0xF1, *flushed);
    return BE_ERR_SUCCESSFUL;
}

BE_ERR standInClose(HBE_STREAM)
{
    ++g_standIn->closes;
    return BE_ERR_SUCCESSFUL;
}

// The counter is raised before the comparison, so g_failAllocation is 1-based and 0 never matches:
// no allocation fails by default.
int g_allocations = 0;
int g_failAllocation = 0;
void *countingAllocator(size_t bytes)
{
    if (++g_allocations == g_failAllocation)
        return nullptr;
    // malloc(0) may return null, which the code under test could not tell from a failed
    // allocation; asking for one byte avoids that.
    return std::malloc(bytes ? bytes : 1);
}

// A fixed pattern, each byte 7 more than the last modulo 256, so runs are repeatable and
// neighbouring bytes differ.
QByteArray bytesOf(int n)
{
    QByteArray a(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        a[i] = char(i * 7);
    return a;
}

} // namespace

class TestEncoder : public QObject
{
    Q_OBJECT

    StandIn standIn;

    void startStandIn(uint32_t blockAlign = 4, uint32_t bits = 16)
    {
        state().blockAlign = blockAlign;
        state().bitsPerSample = bits;
        QCOMPARE(InitMp3Stream(), 0);
    }

private slots:
    // Qt Test runs this before every test function and every data row. The encoder state, entry
    // points and allocator are global, so each row gets a fresh record and zeroed counters here.
    void init()
    {
        standIn = StandIn();
        g_standIn = &standIn;
        beEntryPoints() = BeEntryPoints{standInInit, standInEncode, standInDeinit, standInClose};
        g_allocations = 0;
        g_failAllocation = 0;
        setAllocator(countingAllocator);
    }

    void cleanup()
    {
        if (state().streamOpen) {
            // Otherwise the flush during this clean-up could throw again, outside any test's
            // catch.
            standIn.throwInFlush = false;
            DeInitMp3Stream();
        }
        beEntryPoints() = lameEntryPoints();
        setAllocator(nullptr);
        // The state outlives a test. Several tests set only the block align and would inherit the
        // 8 bits of eightBitIsWidened().
        state().bitsPerSample = 16;
    }

    void chunking_data()
    {
        QTest::addColumn<int>("inputBytes");
        QTest::addColumn<QList<uint32_t>>("values");
        // 16-bit stereo, 1152 frames per chunk: chunk bytes 4608, 2304 values.
        QTest::newRow("two chunks") << 9216 << QList<uint32_t>{2304, 2304};
        // 6912 bytes are one chunk of 4608 plus 2304 left over, and 2304 / 2 gives 1152 values.
        QTest::newRow("one and a half") << 6912 << QList<uint32_t>{2304, 1152};
        QTest::newRow("empty") << 0 << QList<uint32_t>{};
        // 4611 - 4608 leaves 3 bytes, which hold one whole 16-bit value; the last byte is not
        // encoded.
        QTest::newRow("odd tail") << 4611 << QList<uint32_t>{2304, 1};
        QTest::newRow("less than a chunk") << 100 << QList<uint32_t>{50};
    }

    // Runs the same input through the stream routine and the buffer routine and expects identical
    // cuts from both.
    void chunking()
    {
        QFETCH(int, inputBytes);
        QFETCH(QList<uint32_t>, values);
        startStandIn();
        QCOMPARE(state().chunkBytes, 4608u);

        const QByteArray pcm = bytesOf(inputBytes);
        for (int routine = 0; routine < 2; ++routine) {
            standIn.valueCounts.clear();
            Platform::TMemoryStream in, out;
            in.write(pcm.constData(), pcm.size());
            in.seek(0);
            const int r = routine == 0 ? EncodeMp3Stream(in, out) : EncodeMp3Buffer(pcm.constData(), pcm.size(), out);
            QCOMPARE(r, 0);
            QCOMPARE(QList<uint32_t>(standIn.valueCounts.begin(), standIn.valueCounts.end()), values);
            uint32_t expectedBytes = 0;
            for (uint32_t v : values)
                expectedBytes += v / 8;
            QCOMPARE(uint32_t(out.size()), expectedBytes);
        }
    }

    // With a block align of 2 a chunk is 2304 bytes, hence 1152 values: the count handed over
    // covers all channels together, so mono passes half of what stereo does.
    void monoChunkPassesSamplesPerChunk()
    {
        startStandIn(2);
        Platform::TMemoryStream out;
        const QByteArray pcm = bytesOf(2304 * 2);
        QCOMPARE(EncodeMp3Buffer(pcm.constData(), pcm.size(), out), 0);
        QCOMPARE(standIn.valueCounts, (std::vector<uint32_t>{1152, 1152}));
    }

    void encoderErrorStopsTheCall()
    {
        startStandIn();
        standIn.failOnCall = 2;
        Platform::TMemoryStream in, out;
        const QByteArray pcm = bytesOf(3 * 4608);
        in.write(pcm.constData(), pcm.size());
        in.seek(0);
        QCOMPARE(EncodeMp3Stream(in, out), 42);
        QCOMPARE(standIn.valueCounts.size(), size_t(2)); // the third piece is never encoded
        QCOMPARE(out.size(), int64_t(2304 / 8));         // the first piece's bytes stay
        QVERIFY(state().streamOpen);                     // and the stream stays usable
        // Three calls would otherwise not matter, but clearing the trigger makes plain that the
        // next success does not depend on the call number.
        standIn.failOnCall = 0;
        QCOMPARE(EncodeMp3Buffer(pcm.constData(), 4608, out), 0);
    }

    void shortWriteGivesNine()
    {
        startStandIn();
        const QByteArray pcm = bytesOf(3 * 4608);
        // 300 - 288 leaves room for 12 bytes of the second piece. Those 12 stay in the output, and
        // the third piece is never handed to the encoder.
        ShortWriteStream out(300); // the first piece (288 bytes) fits, the second does not
        QCOMPARE(EncodeMp3Buffer(pcm.constData(), pcm.size(), out), kFailure);
        QCOMPARE(standIn.valueCounts.size(), size_t(2));
        QCOMPARE(out.size(), int64_t(300));
    }

    // The input is read from its current position, not rewound by the routine, so a stream left at
    // its end cannot supply the bytes its size promises.
    void readFromTheMiddleGivesNine()
    {
        startStandIn();
        Platform::TMemoryStream in, out;
        const QByteArray pcm = bytesOf(4608 * 2);
        in.write(pcm.constData(), pcm.size()); // left positioned at its end
        QCOMPARE(EncodeMp3Stream(in, out), kFailure);
        QVERIFY(standIn.valueCounts.empty());
    }

    // The block routine does not cut its input: 176400 bytes, far more than a 4608-byte chunk, go
    // over as 88200 values at once. Both arguments are in and out: afterwards they describe the
    // MP3 bytes in the encoder's own buffer, which the caller does not own.
    void blockGoesInOneCall()
    {
        startStandIn();
        const QByteArray pcm = bytesOf(176400);
        const void *data = pcm.constData();
        int32_t count = pcm.size();
        EncodeMp3Block(data, count);
        QCOMPARE(standIn.valueCounts, std::vector<uint32_t>{88200});
        QCOMPARE(data, static_cast<const void *>(state().mp3Buffer));
        QCOMPARE(count, int32_t(88200 / 8));
    }

    void flushWritesExactlyTheFlushedCount_data()
    {
        QTest::addColumn<uint32_t>("flushBytes");
        QTest::newRow("some") << 17u;
        QTest::newRow("none") << 0u;
    }

    // The 288 bytes left from encoding exceed both flush counts, so writing a stale length or the
    // whole buffer would show as a wrong size.
    void flushWritesExactlyTheFlushedCount()
    {
        QFETCH(uint32_t, flushBytes);
        startStandIn();
        standIn.flushBytes = flushBytes;
        Platform::TMemoryStream out;
        const QByteArray pcm = bytesOf(4608);
        QCOMPARE(EncodeMp3Buffer(pcm.constData(), pcm.size(), out), 0); // leaves 288 bytes in the MP3 buffer
        const int64_t before = out.size();
        QCOMPARE(DeInitMp3StreamTo(out), 0);
        QCOMPARE(out.size() - before, int64_t(flushBytes));
        QCOMPARE(state().flushWritten, int64_t(flushBytes));
        QCOMPARE(standIn.closes, 1);
        QVERIFY(!state().pcmBuffer && !state().mp3Buffer);
    }

    void failingFinishStillReleases_data()
    {
        QTest::addColumn<bool>("toStream");
        QTest::newRow("DeInitMp3Stream") << false;
        QTest::newRow("DeInitMp3StreamTo") << true;
    }

    // An exception from the flush must reach the caller, yet both buffers have to be freed on the
    // way out, whichever finishing routine is used.
    void failingFinishStillReleases()
    {
        QFETCH(bool, toStream);
        startStandIn();
        standIn.throwInFlush = true;
        Platform::TMemoryStream out;
        bool thrown = false;
        try {
            toStream ? DeInitMp3StreamTo(out) : DeInitMp3Stream();
        } catch (const std::runtime_error &) {
            thrown = true;
        }
        QVERIFY(thrown);
        QVERIFY(!state().pcmBuffer);
        QVERIFY(!state().mp3Buffer);
        QCOMPARE(standIn.closes, 0); // the close after the failing step is not made
    }

    // After a refused start there is no stream and no buffer, so each encoding routine must turn
    // the data away before reaching the encoder, and finishing must have nothing to flush or
    // close.
    void refusedStartTouchesNothing()
    {
        standIn.initResult = 7;
        state().blockAlign = 4;
        QCOMPARE(InitMp3Stream(), 7);
        QVERIFY(!state().pcmBuffer && !state().mp3Buffer);
        QCOMPARE(g_allocations, 0);

        const QByteArray pcm = bytesOf(10000);
        Platform::TMemoryStream in, out;
        in.write(pcm.constData(), pcm.size());
        in.seek(0);
        QCOMPARE(EncodeMp3Stream(in, out), kFailure);
        QCOMPARE(EncodeMp3Buffer(pcm.constData(), pcm.size(), out), kFailure);
        const void *data = pcm.constData();
        int32_t count = pcm.size();
        EncodeMp3Block(data, count);
        // The block routine returns no code; a count of zero is how its caller learns that there
        // is no output.
        QCOMPARE(count, 0);
        QVERIFY(standIn.valueCounts.empty());
        DeInitMp3StreamTo(out);
        QCOMPARE(standIn.flushes, 0);
        QCOMPARE(standIn.closes, 0);
        QCOMPARE(out.size(), int64_t(0));
    }

    // The start itself succeeds with a chunk of 0 * 4 = 0 bytes. A loop advancing by that amount
    // would never finish, so encoding has to refuse it up front.
    void zeroChunkNeverLoops()
    {
        standIn.samplesPerChunk = 0;
        startStandIn();
        QCOMPARE(state().chunkBytes, 0u);
        Platform::TMemoryStream out;
        const QByteArray pcm = bytesOf(1000);
        QCOMPARE(EncodeMp3Buffer(pcm.constData(), pcm.size(), out), kFailure);
        QVERIFY(standIn.valueCounts.empty());
    }

    // The numbers are positions in the order of allocation during the start: the staging buffer
    // first, the MP3 buffer second.
    void failedAllocation_data()
    {
        QTest::addColumn<int>("failing");
        QTest::newRow("staging buffer") << 1;
        QTest::newRow("mp3 buffer") << 2;
    }

    // Here the encoder has already opened its stream when memory runs out, unlike a refused start.
    // The stream therefore stays marked open and must still be closed later, although nothing can
    // be encoded.
    void failedAllocation()
    {
        QFETCH(int, failing);
        g_failAllocation = failing;
        state().blockAlign = 4;
        QCOMPARE(InitMp3Stream(), kFailure);
        QVERIFY(state().streamOpen);
        QVERIFY(!state().mp3Buffer);
        QCOMPARE(state().chunkBytes, 4608u);

        const QByteArray pcm = bytesOf(10000);
        Platform::TMemoryStream out;
        QCOMPARE(EncodeMp3Buffer(pcm.constData(), pcm.size(), out), kFailure);
        const void *data = pcm.constData();
        int32_t count = pcm.size();
        EncodeMp3Block(data, count);
        QVERIFY(standIn.valueCounts.empty());
        DeInitMp3StreamTo(out);
        QCOMPARE(standIn.flushes, 0); // no buffer to flush into
        QCOMPARE(standIn.closes, 1);  // but the open stream is released
        QVERIFY(!state().pcmBuffer);
    }

    void negativeLengthIsRefused()
    {
        startStandIn();
        Platform::TMemoryStream out;
        const QByteArray pcm = bytesOf(16);
        QCOMPARE(EncodeMp3Buffer(pcm.constData(), -1, out), kFailure);
        QVERIFY(standIn.valueCounts.empty());
    }

    // Unsigned 8-bit samples are centred on 0x80 and become (byte - 128) * 256: 0xFF gives 127 *
    // 256 = 32512 and 0x00 gives -32768. Each byte makes one value, so 4 bytes are 4 values, not
    // 2.
    void eightBitIsWidened()
    {
        startStandIn(2, 8);
        const unsigned char raw[] = {0x80, 0xFF, 0x00, 0x81};
        Platform::TMemoryStream out;
        QCOMPARE(EncodeMp3Buffer(raw, 4, out), 0);
        QCOMPARE(standIn.valueCounts, std::vector<uint32_t>{4});
        QCOMPARE(standIn.firstValues[0], (std::vector<int16_t>{0, 32512, -32768, 256}));
        const void *data = raw;
        int32_t count = 4;
        EncodeMp3Block(data, count);
        QCOMPARE(standIn.valueCounts.back(), 4u);
    }

    void examSettingsFillTheBlock()
    {
        TAudioRecord r;
        applyExamSettings(r);
        r.SetMp3Enc();
        const BE_CONFIG &c = state().config;
        QCOMPARE(c.dwConfig, 256u);
        QCOMPARE(c.LHV1.dwStructVersion, 1u);
        QCOMPARE(c.LHV1.dwStructSize, 332u);
        QCOMPARE(c.LHV1.dwSampleRate, 44100u);
        QCOMPARE(c.LHV1.dwReSampleRate, 44100u);
        QCOMPARE(c.LHV1.nMode, 0);
        QCOMPARE(c.LHV1.dwBitrate, 32u);
        QCOMPARE(c.LHV1.dwMaxBitrate, 320u);
        QCOMPARE(c.LHV1.nPreset, 0);
        // The OR is zero only if every one of the flags is zero.
        QCOMPARE(c.LHV1.bPrivate | c.LHV1.bCRC | c.LHV1.bCopyright | c.LHV1.bOriginal | c.LHV1.bWriteVBRHeader |
                     c.LHV1.bEnableVBR,
                 0);
        QCOMPARE(c.LHV1.nVBRQuality, 4);
        QCOMPARE(state().blockAlign, 4u);
        const auto *bytes = reinterpret_cast<const uint8_t *>(&c);
        // Checks every byte from this field to the end of the block, so reserved space and padding
        // must be zeroed as well as the named fields.
        for (size_t i = offsetof(BE_CONFIG, LHV1.dwVbrAbr_bps); i < sizeof c; ++i)
            QCOMPARE(int(bytes[i]), 0);
    }

    // ---- the real encoder ----

    void realLame_data()
    {
        QTest::addColumn<int>("member");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("bits");
        // As libmpg123 numbers them: 0 is MPEG-1, 1 is MPEG-2, the version that 22050 Hz belongs
        // to.
        QTest::addColumn<int>("version");
        QTest::newRow("exam: 44100 stereo 16-bit") << int(s44K) << 44100 << int(STEREO) << 16 << 0;
        QTest::newRow("22050 mono 8-bit") << int(s22K) << 22050 << int(MONO) << 8 << 1;
        QTest::newRow("dual channel maps to stereo") << int(s44K) << 44100 << int(DUALCHANNEL) << 16 << 0;
    }

    void realLame()
    {
        QFETCH(int, member);
        QFETCH(int, rate);
        QFETCH(int, mode);
        QFETCH(int, bits);
        QFETCH(int, version);
        beEntryPoints() = lameEntryPoints();
        setAllocator(nullptr);

        TAudioRecord r;
        applyExamSettings(r);
        r.setRecChannels(LMODE(mode));
        r.setRecSamplesPerSec(TSamplesPerSec(member));
        r.setRecBitsperSample(bits == 8 ? bs8Bit : bs16Bit);
        r.SetMp3Enc();
        QVERIFY(state().streamOpen);
        QVERIFY(r.LastFailure().isEmpty());

        const int channels = mode == MONO ? 1 : 2;
        Platform::TMemoryStream in, out;
        const QByteArray pcm = makeSine(440, 10, rate, channels, bits);
        in.write(pcm.constData(), pcm.size());
        in.seek(0);
        QCOMPARE(EncodeMp3Stream(in, out), 0);
        QCOMPARE(DeInitMp3StreamTo(out), 0);

        const DecodedMp3 d = decodeMp3Bytes(QByteArray(out.memory(), int(out.size())));
        QVERIFY2(d.ok, qPrintable(d.error));
        QCOMPARE(d.layer, 3);
        QCOMPARE(d.version, version);
        QCOMPARE(d.rate, long(rate));
        QCOMPARE(d.channels, channels);
        QCOMPARE(d.bitrateKbps, 32);
        QVERIFY(!d.vbr);
        // A Layer III frame holds 1152 samples per channel in MPEG-1 and 576 in MPEG-2.
        const int frameSamples = version == 0 ? 1152 : 576;
        const int64_t expected = int64_t(rate) * 10;
        // The encoder adds delay and pads the last frame, so the decoded length may exceed the
        // input but never fall short: at 44100 Hz, 441000 to 444456 sample frames are accepted.
        QVERIFY2(d.sampleFrames() >= expected && d.sampleFrames() <= expected + 3 * frameSamples,
                 qPrintable(QString("decoded %1 frames, fed %2").arg(d.sampleFrames()).arg(expected)));
        const double hz = dominantFrequency(d.samples, d.channels, int(d.rate));
        QVERIFY2(qAbs(hz - 440) <= 5, qPrintable(QString::number(hz)));
    }

};

QTEST_MAIN(TestEncoder)
#include "tst_encoder.moc"
