// The recorder's MP3 settings as the encoder receives them: each bit-rate
// member's kbit/s number, each field of the configuration block from its own
// setting (no two flags crossed), and the four header flags as a decoder
// reads them from the MP3 frames that the real LAME writes.

#include "encoder/LameEnc.h"
#include "fixtures/Audio.h"
#include "fixtures/ExamSettings.h"
#include "platform/Streams.h"
#include "recorder/AudioRecord.h"

#include <QTest>
#include <mpg123.h>

using namespace Lame_Enc;

namespace {

// The block exactly as the encoder's start is handed it; the real encoder
// then starts as usual.
BE_CONFIG g_handedOver{};
int g_starts = 0;

BE_ERR recordingInit(BE_CONFIG *config, uint32_t *samples, uint32_t *maxOut, HBE_STREAM *stream)
{
    g_handedOver = *config;
    ++g_starts;
    return lameEntryPoints().beInitStream(config, samples, maxOut, stream);
}

// Starts the encoder from the recorder's settings and returns the block it
// was given.
BE_CONFIG handedOver(TAudioRecord &r)
{
    g_handedOver = BE_CONFIG{};
    g_starts = 0;
    r.SetMp3Enc();
    if (g_starts != 1)
        qWarning("the encoder was started %d times", g_starts);
    return g_handedOver;
}

} // namespace

class TestEncoderConfig : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        beEntryPoints() = lameEntryPoints();
        beEntryPoints().beInitStream = recordingInit;
    }

    void cleanup()
    {
        if (state().streamOpen)
            DeInitMp3Stream();
        beEntryPoints() = lameEntryPoints();
    }

    // The member-to-kbit/s tables, written out here from the format's own
    // list rather than taken from the code under test.
    void bitRates_data()
    {
        QTest::addColumn<int>("member");
        QTest::addColumn<uint>("kbps");
        // clang-format off
        QTest::newRow("b32") << int(b32) << 32u;
        QTest::newRow("b48") << int(b48) << 48u;
        QTest::newRow("b64") << int(b64) << 64u;
        QTest::newRow("b96") << int(b96) << 96u;
        QTest::newRow("b128") << int(b128) << 128u;
        QTest::newRow("b160") << int(b160) << 160u;
        QTest::newRow("b192") << int(b192) << 192u;
        QTest::newRow("b224") << int(b224) << 224u;
        QTest::newRow("b256") << int(b256) << 256u;
        QTest::newRow("b320") << int(b320) << 320u;
        // clang-format on
    }

    void bitRates()
    {
        QFETCH(int, member);
        QFETCH(uint, kbps);
        TAudioRecord r;
        applyExamSettings(r);
        r.setMp3BitRate(LBITRATE(member));
        QCOMPARE(int(r.Mp3BitRate()), member);
        const BE_CONFIG c = handedOver(r);
        QCOMPARE(c.LHV1.dwBitrate, kbps);
        QCOMPARE(c.LHV1.dwMaxBitrate, 320u);

        // The constant bit rate reaches the stream: every frame is at it.
        Platform::TMemoryStream in, out;
        const QByteArray pcm = makeSine(440, 2, 44100, 2, 16);
        in.write(pcm.constData(), pcm.size());
        in.seek(0);
        QCOMPARE(EncodeMp3Stream(in, out), 0);
        QCOMPARE(DeInitMp3StreamTo(out), 0);
        const DecodedMp3 d = decodeMp3Bytes(QByteArray(out.memory(), int(out.size())));
        QVERIFY2(d.ok, qPrintable(d.error));
        QCOMPARE(uint(d.bitrateKbps), kbps);
        QVERIFY(!d.vbr);
    }

    void maxBitRates_data()
    {
        QTest::addColumn<int>("member");
        QTest::addColumn<uint>("kbps");
        QTest::newRow("m160") << int(m160) << 160u;
        QTest::newRow("m192") << int(m192) << 192u;
        QTest::newRow("m224") << int(m224) << 224u;
        QTest::newRow("m256") << int(m256) << 256u;
        QTest::newRow("m320") << int(m320) << 320u;
    }

    void maxBitRates()
    {
        QFETCH(int, member);
        QFETCH(uint, kbps);
        TAudioRecord r;
        applyExamSettings(r);
        r.setMp3MaxBitRate(LMAXBITRATE(member));
        QCOMPARE(int(r.Mp3MaxBitRate()), member);
        const BE_CONFIG c = handedOver(r);
        QCOMPARE(c.LHV1.dwMaxBitrate, kbps);
        QCOMPARE(c.LHV1.dwBitrate, 32u);
    }

    // Each flag goes to its own field and nowhere else, with its value
    // unchanged (any non-zero value is true). The last row gives every flag
    // a value of its own, so any two crossed fields show.
    void flagsKeepTheirFields_data()
    {
        QTest::addColumn<QList<int>>("flags"); // Private, CRC, Copyright, Original, WriteVBRHeader, EnableVBR
        // clang-format off
        QTest::newRow("none") << QList<int>{0, 0, 0, 0, 0, 0};
        QTest::newRow("private") << QList<int>{-1, 0, 0, 0, 0, 0};
        QTest::newRow("CRC") << QList<int>{0, -1, 0, 0, 0, 0};
        QTest::newRow("copyright") << QList<int>{0, 0, -1, 0, 0, 0};
        QTest::newRow("original") << QList<int>{0, 0, 0, -1, 0, 0};
        QTest::newRow("VBR header") << QList<int>{0, 0, 0, 0, -1, 0};
        QTest::newRow("VBR") << QList<int>{0, 0, 0, 0, 0, -1};
        QTest::newRow("each its own value") << QList<int>{1, 2, 3, 4, 5, 6};
        // clang-format on
    }

    void flagsKeepTheirFields()
    {
        QFETCH(QList<int>, flags);
        TAudioRecord r;
        applyExamSettings(r);
        r.setMp3Private(flags[0]);
        r.setMp3CRC(flags[1]);
        r.setMp3CopyRight(flags[2]);
        r.setMp3Original(flags[3]);
        r.setMp3WriteVBRHeader(flags[4]);
        r.setMp3EnableVBR(flags[5]);
        const BE_CONFIG c = handedOver(r);
        QCOMPARE(c.LHV1.bPrivate, flags[0]);
        QCOMPARE(c.LHV1.bCRC, flags[1]);
        QCOMPARE(c.LHV1.bCopyright, flags[2]);
        QCOMPARE(c.LHV1.bOriginal, flags[3]);
        QCOMPARE(c.LHV1.bWriteVBRHeader, flags[4]);
        QCOMPARE(c.LHV1.bEnableVBR, flags[5]);
        // The neighbours of the flags keep the exam's values.
        QCOMPARE(c.LHV1.nPreset, 0);
        QCOMPARE(c.LHV1.dwMpegVersion, 0u);
        QCOMPARE(c.LHV1.dwPsyModel, 0u);
        QCOMPARE(c.LHV1.dwEmphasis, 0u);
        QCOMPARE(c.LHV1.nVBRQuality, 4);
    }

    // The ordinals of mode, quality preset and VBR quality, each in its own
    // field.
    void ordinalsKeepTheirFields()
    {
        for (int mode : {STEREO, JSTEREO, DUALCHANNEL, MONO})
            for (int preset : {NORMAL, LOW, HIGH, VOICE}) {
                TAudioRecord r;
                applyExamSettings(r);
                r.setRecChannels(LMODE(mode));
                r.setMp3Quality(lQUALITY(preset));
                r.setMp3VBRQuality(LVBRQUALITY((mode * 4 + preset) % 10));
                const BE_CONFIG c = handedOver(r);
                QCOMPARE(c.LHV1.nMode, mode);
                QCOMPARE(c.LHV1.nPreset, preset);
                QCOMPARE(c.LHV1.nVBRQuality, (mode * 4 + preset) % 10);
                QCOMPARE(c.LHV1.dwSampleRate, 44100u);
                QCOMPARE(c.LHV1.dwReSampleRate, 44100u);
                DeInitMp3Stream();
            }
    }

    // What a decoder reads from the frames: each header flag set only by its
    // own setting.
    void headerFlagsInTheStream_data()
    {
        QTest::addColumn<int>("setting"); // 0 none, 1 private, 2 CRC, 3 copyright, 4 original
        QTest::addColumn<int>("flags");
        QTest::newRow("none") << 0 << 0;
        QTest::newRow("private") << 1 << int(MPG123_PRIVATE);
        QTest::newRow("CRC") << 2 << int(MPG123_CRC);
        QTest::newRow("copyright") << 3 << int(MPG123_COPYRIGHT);
        QTest::newRow("original") << 4 << int(MPG123_ORIGINAL);
    }

    void headerFlagsInTheStream()
    {
        QFETCH(int, setting);
        QFETCH(int, flags);
        TAudioRecord r;
        applyExamSettings(r);
        r.setMp3Private(setting == 1 ? kTrue : kFalse);
        r.setMp3CRC(setting == 2 ? kTrue : kFalse);
        r.setMp3CopyRight(setting == 3 ? kTrue : kFalse);
        r.setMp3Original(setting == 4 ? kTrue : kFalse);
        r.SetMp3Enc();
        QVERIFY(state().streamOpen);
        Platform::TMemoryStream in, out;
        const QByteArray pcm = makeSine(440, 1, 44100, 2, 16);
        in.write(pcm.constData(), pcm.size());
        in.seek(0);
        QCOMPARE(EncodeMp3Stream(in, out), 0);
        QCOMPARE(DeInitMp3StreamTo(out), 0);
        const DecodedMp3 d = decodeMp3Bytes(QByteArray(out.memory(), int(out.size())));
        QVERIFY2(d.ok, qPrintable(d.error));
        QCOMPARE(d.flags & (MPG123_PRIVATE | MPG123_CRC | MPG123_COPYRIGHT | MPG123_ORIGINAL), flags);
    }

    void variableBitRateInTheStream()
    {
        TAudioRecord r;
        applyExamSettings(r);
        r.setMp3EnableVBR(kTrue);
        r.setMp3BitRate(b32);
        r.setMp3MaxBitRate(m320);
        r.SetMp3Enc();
        Platform::TMemoryStream in, out;
        // A tone that comes and goes: a variable-rate encoder spends more on it
        // than on the silence between.
        QByteArray pcm;
        for (int i = 0; i < 4; ++i) {
            pcm += makeSine(440 * (i + 1), 1, 44100, 2, 16, 0.8, int64_t(i) * 44100);
            pcm += QByteArray(176400, '\0');
        }
        in.write(pcm.constData(), pcm.size());
        in.seek(0);
        QCOMPARE(EncodeMp3Stream(in, out), 0);
        QCOMPARE(DeInitMp3StreamTo(out), 0);
        const DecodedMp3 d = decodeMp3Bytes(QByteArray(out.memory(), int(out.size())));
        QVERIFY2(d.ok, qPrintable(d.error));
        QVERIFY(d.vbr);
    }
};

QTEST_MAIN(TestEncoderConfig)
#include "tst_encoder_config.moc"
