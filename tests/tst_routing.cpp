// Output routing: every captured block reaching the output of its kind, with
// the real encoder, read back with libmpg123 and libsndfile. The capture
// engine is not involved: the tests hand blocks to the routing themselves.

#include "fixtures/Audio.h"
#include "platform/Application.h"
#include "platform/Errors.h"
#include "recorder/AudioRecord.h"

#include <QAbstractButton>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <numbers>
#include <optional>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace Platform;

namespace {

constexpr int kRate = 44100;
// Samples per channel in one MPEG-1 Layer III frame. At 32 kbit/s and 44100 Hz such a frame is 144
// * 32000 / 44100 = 104.49 bytes, so it takes 104 or 105 bytes. That is where the byte bounds of
// 105 and 2 * 105 further down come from.
constexpr int kFrameSamples = 1152;
// Without a LAME tag (none fits at 32 kbit/s) the decoder cannot trim the
// encoder's delay and padding: up to three frames more than was fed.
constexpr int kSlackFrames = 3 * kFrameSamples;
// What the encoder holds back until its flush (look-ahead, delay and the
// frames of the bit reservoir): about eight frames at 32 kbit/s. A stream
// whose flush never arrives ends that much early.
constexpr int kHeldByEncoder = 10 * kFrameSamples;
// Half of full scale. cleanStep multiplies by the same constant, so the click bounds follow when
// it changes.
constexpr double kAmplitude = 0.5;
const QString kQuestion = QStringLiteral("目标文件已经存在，要覆盖吗？");

// The settings of the exam window.
void examSettings(TAudioRecord &r, TOutType kind, int encBufferSize)
{
    // These are defaults: a test that needs another format or bit rate calls the setters again
    // after this function and before PrepareOutput. The file name and the data handler are left to
    // the caller. An encBufferSize of n makes batches of n + 1 blocks, so 5 means six.
    r.setMp3BitRate(b32);
    r.setMp3Quality(NORMAL);
    r.setMp3EnableVBR(kFalse);
    r.setMp3CRC(kFalse);
    r.setMp3MaxBitRate(m320);
    r.setMp3VBRQuality(v4);
    r.setRecChannels(STEREO);
    r.setRecSamplesPerSec(s44K);
    r.setRecBitsperSample(bs16Bit);
    r.setEncBufferSize(encBufferSize);
    r.setOutType(kind);
}

// 440 Hz (or hz) stereo blocks whose phase runs on from block to block.
class SineSource
{
public:
    // Each source starts at frame 0 of its own, so two sources never continue one another.
    explicit SineSource(double hz = 440) : m_hz(hz) {}
    QByteArray next(int frames)
    {
        // The running frame number is handed over as the starting phase. Starting each block at
        // zero would put a jump at block boundaries for frequencies or block lengths that do not
        // end on a whole cycle, and the click tests would blame the recorder for it.
        const QByteArray b = makeSine(m_hz, double(frames) / kRate, kRate, 2, 16, kAmplitude, m_frame);
        m_frame += frames;
        return b;
    }
    int64_t framesSoFar() const { return m_frame; }
    // Moves the phase on without giving out samples, which leaves a gap in the sound. framesSoFar
    // counts the skipped frames too, so it is no longer the number fed once this has been used.
    void skip(int64_t frames) { m_frame += frames; }

private:
    double m_hz;
    int64_t m_frame = 0;
};

// A file that cannot be opened and an empty file both give an empty array, so callers that need
// the difference check the size or the path as well.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

int64_t fileSize(const QString &path)
{
    // A new QFileInfo for each call, because the class caches what it has read and a kept object
    // could report an old length while the recording grows. A file that does not exist counts as 0
    // bytes.
    return QFileInfo(path).size();
}

// Reads a size field of a WAV header, which is little-endian whatever the machine. The caller
// makes sure that four bytes exist from the given position.
uint32_t le32(const QByteArray &b, int at)
{
    // Unsigned bytes are needed here: a plain char of 0x80 or more may be negative and would
    // spread its sign into the higher bytes. The bytes 24 00 00 00 (hex) give 36.
    const auto *p = reinterpret_cast<const uint8_t *>(b.constData() + at);
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The steepest a clean sine of the test amplitude can be between two
// samples: 2*pi*f/rate * A.
double cleanStep(double hz)
{
    // The slope of A * sin(2*pi*f*t) is greatest where it crosses zero. For 440 Hz this gives
    // 0.0627 * 0.5 * 32767, about 1027 per sample; for 1000 Hz it gives about 2334.
    return 2.0 * std::numbers::pi * hz / kRate * kAmplitude * 32767.0;
}

// 32 kbit/s codec noise adds a few percent to the signal's slope (the
// whole-file encode measures about 3.5% over cleanStep at 440 Hz); a gap or a
// click at a batch boundary jumps by thousands.
double clickBound(double hz)
{
    // 15% of headroom: about 1181 at 440 Hz, where the whole-file encode reaches roughly 1063.
    return 1.15 * cleanStep(hz);
}

// Tells whether another opener could lock the file now. A path that cannot be opened counts as not
// free, so a missing output fails the check too.
bool lockIsFree(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A flock lock belongs to one open of the file, so this second open collides with a lock held
    // elsewhere in the same process. LOCK_NB makes it answer at once instead of waiting, and
    // closing the descriptor drops the lock just taken.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// Holds the process's file size limit low while alive; writes past it fail
// with EFBIG instead of killing the process.
class FileSizeLimit
{
public:
    // The limit holds for every file the process writes, not just the recording, so the object
    // should live no longer than the recording under test.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_old);
        // Ignored before the limit goes down, since the default action of SIGXFSZ ends the
        // process. The destructor works the other way round: limit first, handler second.
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = m_old;
        // Only the soft limit is lowered. The hard limit stays, because a process without
        // privileges could not raise it again afterwards.
        limited.rlim_cur = bytes;
        m_ok = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool ok() const { return m_ok; }

private:
    struct rlimit m_old;
    void (*m_oldHandler)(int) = nullptr;
    bool m_ok = false;
};

// A 256 KiB file system of its own.
class SmallFileSystem
{
public:
    // Mounts a tmpfs over a fresh temporary folder. Mounting needs privileges that a test run
    // often lacks, so a refusal is only remembered and the test asks mounted() and skips.
    SmallFileSystem()
    {
        if (m_dir.isValid())
            m_mounted = ::mount("tmpfs", QFile::encodeName(m_dir.path()).constData(), "tmpfs", 0, "size=256k") == 0;
    }
    ~SmallFileSystem()
    {
        // The destructor's body runs before its members are destroyed, so the mount is gone when
        // QTemporaryDir deletes the folder beneath it. MNT_DETACH lets the unmount go through even
        // while a file in it is still open.
        if (m_mounted)
            ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    // Without the mount this still gives a path, but on the ordinary disk and with no limit, so
    // mounted() has to be checked first.
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
};

// An encoder call that fails once, on the nth call, and otherwise is LAME.
int g_encodeCalls = 0;
// Counted from 1; the resting value 0 matches no call, so the encoder then runs undisturbed.
int g_failingEncodeCall = 0;
BE_ERR encodeFailingOnce(HBE_STREAM stream, uint32_t values, const int16_t *pcm, uint8_t *mp3, uint32_t *encoded)
{
    // The counter goes up on every call, also after the failure, so the number matches just once.
    // Both globals are reset in cleanup, or the next test that installs this function would start
    // in the middle of the count.
    if (++g_encodeCalls == g_failingEncodeCall) {
        *encoded = 0;
        return BE_ERR_INVALID_FORMAT_PARAMETERS;
    }
    // Goes through lameEntryPoints because beEntryPoints holds this very function while the test
    // runs, and calling through that table would recurse without end.
    return lameEntryPoints().beEncodeChunk(stream, values, pcm, mp3, encoded);
}

// A stream that raises the platform error on every write once armed.
class RaisingStream : public ShortWriteStream
{
public:
    // The capacity of 2^40 bytes is out of reach, so the failures come from the flag alone. The
    // flag is shared because the recorder owns the stream once the factory has returned it, and
    // the test still has to arm it later.
    RaisingStream(std::shared_ptr<bool> armed, std::shared_ptr<Record> record)
        : ShortWriteStream(int64_t(1) << 40, std::move(record)), m_armed(std::move(armed))
    {
    }
    int64_t write(const void *buffer, int64_t count) override
    {
        // Throws before the base class sees the data, so the record holds exactly what was written
        // before arming.
        if (*m_armed)
            throw Error(QStringLiteral("Input/output error"));
        return ShortWriteStream::write(buffer, count);
    }

private:
    std::shared_ptr<bool> m_armed;
};

// One call of the data handler as the test remembers it. The pointer may be stale by the time the
// test looks, so it is only compared or tested for null; content is read from the copy.
struct Event
{
    void *data;
    int32_t count;
    int64_t sizeOnDisk; // for file kinds, measured during the call
    QByteArray bytes;   // for MP3 blocks, a copy of what Data held
};

} // namespace

// A macro rather than a function, because the return inside QVERIFY and QCOMPARE must leave the
// test itself. The arguments are evaluated several times and must have no side effects. For 14
// one-second blocks, 617400 frames, it accepts 617400 to 617400 + 3456 = 620856.
#define VERIFY_LENGTH(decoded, fedFrames)                                                                              \
    do {                                                                                                               \
        QVERIFY2((decoded).ok, qPrintable((decoded).error));                                                           \
        QCOMPARE((decoded).rate, long(kRate));                                                                         \
        QCOMPARE((decoded).channels, 2);                                                                               \
        QVERIFY2(                                                                                                      \
            (decoded).sampleFrames() >= (fedFrames) && (decoded).sampleFrames() <= (fedFrames) + kSlackFrames,         \
            qPrintable(QStringLiteral("decoded %1 frames for %2 fed").arg((decoded).sampleFrames()).arg(fedFrames)));  \
    } while (false)

// The slots run one after another in one process and rely on that: a second recording cannot run
// beside the first while both need the single encoder stream.
class tst_Routing : public QObject
{
    Q_OBJECT

private:
    // One folder serves all tests and rows, so each recording needs a name of its own, mostly
    // taken from the data tag. A name used twice would bring up the overwrite question, and no one
    // would answer it.
    QTemporaryDir m_dir;
    QString base(const QString &name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase()
    {
        // A failure in initTestCase stops the whole run, so later tests can take the folder for
        // granted.
        QVERIFY(m_dir.isValid());
        // The overwrite test compares the caption of its box with this title.
        Application::setTitle(QStringLiteral("口语录音考试工具"));
    }

    // Qt Test calls this after each data row, also after a failed one. The factories and hooks
    // installed by the tests hold references to their local variables, which are gone by now, so
    // none may stay installed.
    void cleanup()
    {
        TAudioRecord::setFileStreamFactory({});
        Application::setBoxHook({});
        beEntryPoints() = lameEntryPoints();
        g_encodeCalls = 0;
        g_failingEncodeCall = 0;
        // A failed test must not leave the one encoder stream open for the
        // next.
        if (Lame_Enc::state().streamOpen)
            Lame_Enc::DeInitMp3Stream();
    }

    // ---- MP3 file batches ------------------------------------------------

    void mp3FileBatches_data()
    {
        QTest::addColumn<int>("encBufferSize");
        QTest::addColumn<QList<int>>("blockFrames");
        QTest::addColumn<QList<int>>("growsAt"); // 1-based blocks after which the file is longer

        // One second each at 44100 Hz stereo 16-bit, so 176400 bytes a block.
        const QList<int> fourteen(14, kRate);
        // With a setting of 5 the sixth block closes a batch. Blocks 13 and 14 start a third one
        // that never fills, and they reach the file only when the recording is finished.
        QTest::newRow("batches of six, 14 blocks") << 5 << fourteen << QList<int>{6, 12};
        QTest::newRow("every block on its own") << 0 << QList<int>(4, kRate) << QList<int>{1, 2, 3, 4};
        QTest::newRow("batches of two") << 1 << QList<int>(5, kRate) << QList<int>{2, 4};
        // A pause hands back a partly filled block, a stop may hand back an
        // empty one: each still counts as one block of the batch.
        QTest::newRow("short and empty block in a batch")
            << 2 << QList<int>{kRate, kRate / 4, 0, kRate, kRate, kRate} << QList<int>{3, 6};
        // Below zero the batch count returns to 0 at each block, as if batches were ending, yet no
        // audio is taken in. The file stays empty until the close.
        QTest::newRow("negative setting: only the flush") << -1 << QList<int>(4, kRate) << QList<int>{};
        QTest::newRow("no block at all") << 5 << QList<int>{} << QList<int>{};
    }

    void mp3FileBatches()
    {
        QFETCH(int, encBufferSize);
        QFETCH(QList<int>, blockFrames);
        QFETCH(QList<int>, growsAt);

        TAudioRecord rec;
        examSettings(rec, Mp3FileStream, encBufferSize);
        rec.setFileName(base(QStringLiteral("batches-%1").arg(QTest::currentDataTag())));
        const QString path = rec.FileName() + ".Mp3";
        QList<Event> events;
        // Measuring inside the handler proves the order: the batch must already be in the file
        // when the event arrives. A look afterwards could not tell whether it was written before
        // or after the call.
        rec.setOnData([&](void *data, int32_t count) { events << Event{data, count, fileSize(path), {}}; });

        QVERIFY(rec.PrepareOutput());
        QCOMPARE(rec.OutputPath(), path);
        QVERIFY(Lame_Enc::state().streamOpen);
        QCOMPARE(fileSize(path), 0);

        SineSource sine;
        // A model of the recorder's own block counter, kept beside it and compared after each
        // block.
        int expectedEbc = 0;
        int64_t sizeBefore = 0;
        for (int i = 0; i < blockFrames.size(); ++i) {
            const QByteArray block = sine.next(blockFrames[i]);
            rec.ProcessBlock(block.constData(), int32_t(block.size()));
            QCOMPARE(events.size(), i + 1);
            const Event &e = events.last();
            QVERIFY(e.data == nullptr);
            // For a file the count is the total length so far, not the number of bytes just added.
            QCOMPARE(int64_t(e.count), e.sizeOnDisk);
            const bool grew = e.sizeOnDisk > sizeBefore;
            QVERIFY2(grew == growsAt.contains(i + 1), qPrintable(QStringLiteral("block %1").arg(i + 1)));
            QVERIFY(e.sizeOnDisk >= sizeBefore);
            sizeBefore = e.sizeOnDisk;
            // A setting of 0 bypasses the counter, which then stays at 0. With 5 the values run 1,
            // 2, 3, 4, 5, 0 and start over; with 2 they run 1, 2, 0, and a short or empty block
            // moves them on like a full one.
            if (encBufferSize != 0)
                expectedEbc = expectedEbc + 1 > encBufferSize ? 0 : expectedEbc + 1;
            QCOMPARE(rec.batchCount(), expectedEbc);
        }
        rec.FinishOutput();

        // Once more at close, with the final length.
        QCOMPARE(events.size(), blockFrames.size() + 1);
        QVERIFY(events.last().data == nullptr);
        // Holds for the rows without encoded audio too, since the encoder's flush gives some bytes
        // even then.
        QVERIFY(events.last().sizeOnDisk > sizeBefore);
        QCOMPARE(int64_t(events.last().count), fileSize(path));
        QVERIFY(!Lame_Enc::state().streamOpen);
        QVERIFY(lockIsFree(path));
        QCOMPARE(rec.LastFailure(), QString());

        // With a negative setting the blocks were dropped before the encoder, so the length to
        // expect is zero although the source has moved on.
        const int64_t fed = encBufferSize < 0 ? 0 : sine.framesSoFar();
        if (fed == 0) {
            // Nothing but the encoder's final flush.
            QCOMPARE(fileSize(path), int64_t(Lame_Enc::state().flushed));
            QVERIFY(fileSize(path) <= 2 * 105);
            return;
        }
        const DecodedMp3 d = decodeMp3File(path);
        VERIFY_LENGTH(d, fed);
        QCOMPARE(d.layer, 3);
        QCOMPARE(d.bitrateKbps, 32);
        QVERIFY(!d.vbr);
        QVERIFY(std::abs(dominantFrequency(d.samples, 2, kRate) - 440.0) < 1.0);
        for (int channel = 0; channel < 2; ++channel)
            QVERIFY(largestStep(d.samples, 2, channel, 2 * kFrameSamples) < clickBound(440));
    }

    // Each block is encoded as it arrives, into the running encoder stream;
    // the output must be byte for byte what encoding every batch at once
    // gives (the way the batch buffer of PCM used to be encoded, rebuilt here
    // from the encoder binding's own routines).
    void sameBytesAsTheBatchWay_data()
    {
        // The enums travel as int and are cast back to their types in the test.
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("encBufferSize");
        QTest::addColumn<int>("channels"); // LMODE
        QTest::addColumn<int>("rate");     // TSamplesPerSec
        QTest::addColumn<int>("bits");     // TBitsperSample
        QTest::addColumn<int>("bitRate");  // LBITRATE
        QTest::addColumn<bool>("vbr");
        QTest::addColumn<QList<int>>("blockMs");

        const QList<int> seconds(14, 1000);
        QTest::newRow("exam settings") << int(Mp3FileStream) << 5 << int(STEREO) << int(s44K) << int(bs16Bit)
                                       << int(b32) << false << seconds;
        QTest::newRow("exam settings, memory stream")
            << int(Mp3MemoryStream) << 5 << int(STEREO) << int(s44K) << int(bs16Bit) << int(b32) << false << seconds;
        // Batches of four over eleven blocks: two full batches, then 500, 1500 and 3 ms left for
        // the close. An empty block and a 3 ms block, far shorter than an MPEG frame, check that
        // neither disturbs the encoder's input.
        QTest::newRow("VBR mono 22 kHz 8-bit, batches of four, uneven blocks")
            << int(Mp3FileStream) << 3 << int(MONO) << int(s22K) << int(bs8Bit) << int(b64) << true
            << QList<int>{700, 1300, 0, 250, 1000, 37, 999, 1000, 500, 1500, 3};
        QTest::newRow("joint stereo 48 kHz 128 kbit per s, every block on its own")
            << int(Mp3FileStream) << 0 << int(JSTEREO) << int(s48K) << int(bs16Bit) << int(b128) << false
            << QList<int>{1000, 333, 1000, 10, 1000};
        QTest::newRow("negative setting: nothing but the flush")
            << int(Mp3FileStream) << -1 << int(STEREO) << int(s44K) << int(bs16Bit) << int(b32) << false
            << QList<int>{1000, 1000};
    }

    void sameBytesAsTheBatchWay()
    {
        QFETCH(int, kind);
        QFETCH(int, encBufferSize);
        QFETCH(int, channels);
        QFETCH(int, rate);
        QFETCH(int, bits);
        QFETCH(int, bitRate);
        QFETCH(bool, vbr);
        QFETCH(QList<int>, blockMs);

        // Both recorders get their settings from here, so a difference in the bytes can only come
        // from the way the blocks were passed on. The exam settings go first and the row's values
        // replace some of them.
        const auto configure = [&](TAudioRecord &r) {
            examSettings(r, TOutType(kind), encBufferSize);
            r.setRecChannels(LMODE(channels));
            r.setRecSamplesPerSec(TSamplesPerSec(rate));
            r.setRecBitsperSample(TBitsperSample(bits));
            r.setMp3BitRate(LBITRATE(bitRate));
            r.setMp3EnableVBR(vbr ? kTrue : kFalse);
        };
        TAudioRecord rec;
        configure(rec);
        // The format follows from the settings, so it is read after configure; the blocks must be
        // made to match it.
        const WAVEFORMATEX f = rec.Format();
        QList<QByteArray> blocks;
        int64_t frame = 0;
        for (int ms : blockMs) {
            // Widened before multiplying to leave room for long blocks, then divided, which drops
            // a part of a frame. At 48000 Hz, 10 ms is 480 frames.
            const int frames = int(int64_t(f.nSamplesPerSec) * ms / 1000);
            blocks << makeSine(440, double(frames) / f.nSamplesPerSec, int(f.nSamplesPerSec), f.nChannels,
                               f.wBitsPerSample, kAmplitude, frame);
            frame += frames;
        }

        // The routing as it is.
        rec.setFileName(base(QTest::currentDataTag()));
        QByteArray routed;
        // Each event replaces the copy, because the stream handed over holds everything since the
        // start. What remains at the end is the close-time event's content, flush included. For
        // the file kind the handler does nothing, but it has to exist for blocks to be encoded.
        rec.setOnData([&](void *data, int32_t count) {
            if (kind == Mp3MemoryStream)
                routed = QByteArray(static_cast<TMemoryStream *>(data)->memory(), count);
        });
        QVERIFY(rec.PrepareOutput());
        for (const QByteArray &b : blocks)
            rec.ProcessBlock(b.constData(), int32_t(b.size()));
        rec.FinishOutput();
        if (kind == Mp3FileStream)
            routed = fileBytes(rec.OutputPath());
        QCOMPARE(rec.LastFailure(), QString());

        // The batch way: PCM collected, every batch encoded at once, the rest
        // and the flush at the end.
        TAudioRecord batchWay;
        configure(batchWay);
        // Opens the encoder from the settings without any output behind it. This must come after
        // the first recording's FinishOutput, as there is one encoder stream for the process.
        batchWay.SetMp3Enc();
        TMemoryStream pcm;
        TMemoryStream out;
        int count = 0;
        for (const QByteArray &b : blocks) {
            if (encBufferSize == 0) {
                QCOMPARE(Lame_Enc::EncodeMp3Buffer(b.constData(), int32_t(b.size()), out), 0);
                continue;
            }
            // Tested before the counter moves: with 5 the counts 0 to 5 pass, which makes six
            // blocks. With -1 the test fails even at 0, so nothing is ever collected.
            if (encBufferSize >= count)
                pcm.write(b.constData(), b.size());
            if (++count > encBufferSize) {
                count = 0;
                // Writing has left the position at the end, and encoding reads from the current
                // position.
                pcm.seek(0);
                QCOMPARE(Lame_Enc::EncodeMp3Stream(pcm, out), 0);
                pcm.setSize(0);
            }
        }
        // Keeps just the unfinished batch, for instance blocks 13 and 14 of fourteen. In the rows
        // for 0 and for a negative setting nothing was collected, and encoding the empty stream
        // must still return 0.
        pcm.setSize(pcm.position());
        pcm.seek(0);
        QCOMPARE(Lame_Enc::EncodeMp3Stream(pcm, out), 0);
        QCOMPARE(Lame_Enc::DeInitMp3StreamTo(out), 0);
        const QByteArray batched(out.memory(), qsizetype(out.size()));

        // Two empty results would be equal as well, so this rules out a comparison of nothing with
        // nothing.
        QVERIFY(batched.size() > 0);
        QCOMPARE(routed.size(), batched.size());
        QVERIFY(routed == batched);
    }

    // What the first recording left in an unfinished batch must not reach
    // the second.
    void secondRecordingCarriesNothingOfTheFirst()
    {
        TAudioRecord rec;
        examSettings(rec, Mp3FileStream, 5);
        // The handler does nothing but must be there: without one the recorder takes in no blocks,
        // as noDataEvent shows.
        rec.setOnData([](void *, int32_t) {});

        rec.setFileName(base("first"));
        QVERIFY(rec.PrepareOutput());
        SineSource first(440);
        for (int i = 0; i < 8; ++i) {
            const QByteArray block = first.next(kRate);
            rec.ProcessBlock(block.constData(), block.size());
        }
        // Eight blocks: six went out as a batch and two are waiting in the next.
        QCOMPARE(rec.batchCount(), 2);
        rec.FinishOutput();

        rec.setFileName(base("second"));
        const QString path = rec.FileName() + ".Mp3";
        QList<int64_t> sizes;
        rec.setOnData([&](void *, int32_t count) { sizes << count; });
        QVERIFY(rec.PrepareOutput());
        QCOMPARE(rec.batchCount(), 0);
        // Another frequency than the first recording, so that leftovers of the 440 Hz tone would
        // show in the spectrum as well as in the length.
        SineSource second(1000);
        for (int i = 0; i < 7; ++i) {
            const QByteArray block = second.next(kRate);
            rec.ProcessBlock(block.constData(), block.size());
        }
        // The batch of the second recording ends at its own sixth block.
        QCOMPARE(sizes[4], 0);
        // Had the count of 2 been carried over, the batch would have closed at the fourth block
        // and the sizes at index 3 and 4 would be above 0.
        QVERIFY(sizes[5] > 0);
        QCOMPARE(sizes[6], sizes[5]);
        rec.FinishOutput();

        const DecodedMp3 d = decodeMp3File(path);
        VERIFY_LENGTH(d, second.framesSoFar());
        QVERIFY(std::abs(dominantFrequency(d.samples, 2, kRate) - 1000.0) < 1.0);
        QVERIFY(largestStep(d.samples, 2, 0, 2 * kFrameSamples) < clickBound(1000));
    }

    // 5 -> 2 while four blocks are collected: the fifth is dropped and the
    // four are encoded.
    void settingLoweredMidBatch()
    {
        TAudioRecord rec;
        examSettings(rec, Mp3FileStream, 5);
        rec.setFileName(base("lowered"));
        const QString path = rec.FileName() + ".Mp3";
        QList<int32_t> counts;
        rec.setOnData([&](void *, int32_t count) { counts << count; });
        QVERIFY(rec.PrepareOutput());

        SineSource sine(440);
        for (int i = 0; i < 4; ++i) {
            const QByteArray block = sine.next(kRate);
            rec.ProcessBlock(block.constData(), block.size());
            QCOMPARE(rec.batchCount(), i + 1);
        }
        // The blocks go through the encoder as they arrive, but what it gives is held back until
        // the batch ends.
        QCOMPARE(fileSize(path), 0);
        // The count stands at 4. At the next block the setting of 2 is below it, so the block is
        // not taken in; the count then passes the setting, which ends the batch and returns it to
        // 0.
        rec.setEncBufferSize(2);
        // A 3000 Hz tone gives the dropped block away if it does get in. It would also add 44100
        // frames, far more than the 3456 that VERIFY_LENGTH allows.
        const QByteArray dropped = SineSource(3000).next(kRate);
        rec.ProcessBlock(dropped.constData(), dropped.size());
        QCOMPARE(rec.batchCount(), 0);
        QVERIFY(counts.last() > 0);
        rec.FinishOutput();

        const DecodedMp3 d = decodeMp3File(path);
        VERIFY_LENGTH(d, 4 * kRate);
        QVERIFY(std::abs(dominantFrequency(d.samples, 2, kRate) - 440.0) < 1.0);
        QVERIFY(largestStep(d.samples, 2, 0, 2 * kFrameSamples) < clickBound(440));
    }

    // ---- the other kinds' data events ---------------------------------

    void memoryStreamEvents()
    {
        TAudioRecord rec;
        examSettings(rec, Mp3MemoryStream, 5);
        QList<Event> events;
        bool closing = false;
        // Starts at -1 so that a close-time event that never came differs from one that found the
        // encoder open (0) or closed (1).
        int encoderClosedAtCloseEvent = -1;
        rec.setOnData([&](void *data, int32_t count) {
            auto *oms = static_cast<TMemoryStream *>(data);
            // A failed check in here leaves only the handler, not the test, but Qt Test still
            // records the failure.
            QVERIFY(oms);
            QCOMPARE(int64_t(count), oms->size());
            // The stream arrives positioned at its end, so a handler that wants to read it has to
            // seek back first.
            QCOMPARE(oms->position(), oms->size());
            if (closing)
                encoderClosedAtCloseEvent = Lame_Enc::state().streamOpen ? 0 : 1;
            // Copied during the call, since the same stream keeps growing and its memory may move.
            events << Event{data, count, 0, QByteArray(oms->memory(), int(oms->size()))};
        });
        QVERIFY(rec.PrepareOutput());
        QCOMPARE(rec.OutputPath(), QString());
        SineSource sine;
        for (int i = 0; i < 8; ++i) {
            const QByteArray block = sine.next(kRate);
            rec.ProcessBlock(block.constData(), block.size());
        }
        closing = true;
        rec.FinishOutput();

        QCOMPARE(events.size(), 9);
        for (int i = 0; i < events.size(); ++i) {
            // One stream object serves the whole recording, so handlers see the same pointer each
            // time.
            QCOMPARE(events[i].data, events[0].data);
            if (i > 0)
                QVERIFY(events[i].count >= events[i - 1].count);
            // Grows only with the batch at the sixth block, and at close.
            QCOMPARE(events[i].count > (i ? events[i - 1].count : 0), i == 5 || i == 8);
        }
        // The close-time call comes after the flush.
        QCOMPARE(encoderClosedAtCloseEvent, 1);
        VERIFY_LENGTH(decodeMp3Bytes(events.last().bytes), sine.framesSoFar());
    }

    // The bytes of every event, the close-time one included, make the
    // whole MP3 stream.
    void mp3BufferDeliversTheWholeStream()
    {
        // Unlike the memory stream, this kind hands over just the bytes each block produced, so
        // the pieces must be joined to give a playable stream.
        TAudioRecord rec;
        examSettings(rec, Mp3Buffer, 5);
        QList<Event> events;
        rec.setOnData([&](void *data, int32_t count) {
            QVERIFY(count >= 0);
            QVERIFY(data != nullptr);
            events << Event{data, count, 0, QByteArray(static_cast<const char *>(data), count)};
        });
        QVERIFY(rec.PrepareOutput());
        SineSource sine;
        for (int i = 0; i < 5; ++i) {
            const QByteArray block = sine.next(kRate);
            rec.ProcessBlock(block.constData(), block.size());
            QCOMPARE(events.size(), i + 1);
            // The data comes from a buffer of the encoder's, not from the caller's PCM overwritten
            // in place.
            QVERIFY(events.last().data != block.constData());
        }
        // Batching does not apply to this kind.
        QCOMPARE(rec.batchCount(), 0);
        rec.FinishOutput();

        QCOMPARE(events.size(), 6);
        // The last event carries the flush and nothing else; its size must agree with what the
        // encoder binding noted.
        QCOMPARE(uint32_t(events.last().count), Lame_Enc::state().flushed);
        QVERIFY(events.last().count > 0);
        QByteArray all;
        for (const Event &e : std::as_const(events))
            all += e.bytes;
        const DecodedMp3 d = decodeMp3Bytes(all);
        VERIFY_LENGTH(d, sine.framesSoFar());
        QVERIFY(std::abs(dominantFrequency(d.samples, 2, kRate) - 440.0) < 1.0);

        // Without the close-time bytes the stream comes up short: they are
        // what the original dropped.
        const DecodedMp3 cut = decodeMp3Bytes(all.left(all.size() - events.last().count));
        // The missing tail leaves the decoded sound shorter than what was fed, the very case the
        // lower bound in VERIFY_LENGTH catches.
        QVERIFY(cut.sampleFrames() < sine.framesSoFar());
    }

    // This kind neither copies nor encodes: the handler gets the caller's own pointer and length,
    // valid only as long as the caller keeps the block. No event comes at close, so three blocks
    // give three events.
    void wavBufferPassesBlocksThrough()
    {
        TAudioRecord rec;
        rec.setOutType(WAVBuffer);
        QList<Event> events;
        rec.setOnData([&](void *data, int32_t count) { events << Event{data, count, 0, {}}; });
        QVERIFY(rec.PrepareOutput());
        QCOMPARE(rec.OutputPath(), QString());
        const QByteArray full(176400, '\x01');
        const QByteArray part(1000, '\x02');
        rec.ProcessBlock(full.constData(), full.size());
        rec.ProcessBlock(part.constData(), part.size());
        // An empty block still raises its event, with a count of 0.
        rec.ProcessBlock(part.constData(), 0);
        rec.FinishOutput();
        QCOMPARE(events.size(), 3);
        QCOMPARE(events[0].data, static_cast<void *>(const_cast<char *>(full.constData())));
        QCOMPARE(events[0].count, 176400);
        QCOMPARE(events[1].count, 1000);
        QCOMPARE(events[2].count, 0);
        QVERIFY(!Lame_Enc::state().streamOpen);
    }

    // ---- no data event -------------------------------------------------

    void noDataEvent_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("WAV file") << int(WAVFileStream);
        QTest::newRow("MP3 file") << int(Mp3FileStream);
        QTest::newRow("MP3 memory stream") << int(Mp3MemoryStream);
        QTest::newRow("MP3 blocks") << int(Mp3Buffer);
        QTest::newRow("WAV blocks") << int(WAVBuffer);
    }

    // Without a handler ProcessBlock lets the blocks go by for all kinds, the file kinds included.
    // The output is still opened and closed properly, which leaves a valid but empty WAV file or
    // the encoder's flush alone.
    void noDataEvent()
    {
        QFETCH(int, kind);
        TAudioRecord rec;
        examSettings(rec, TOutType(kind), 5);
        rec.setFileName(base(QStringLiteral("silent-%1").arg(kind)));
        QVERIFY(rec.PrepareOutput());
        SineSource sine;
        for (int i = 0; i < 7; ++i) {
            const QByteArray block = sine.next(kRate);
            rec.ProcessBlock(block.constData(), block.size());
        }
        // If the blocks had been counted, seven of them with a setting of 5 would leave 1 here.
        QCOMPARE(rec.batchCount(), 0);
        rec.FinishOutput();
        QVERIFY(!Lame_Enc::state().streamOpen);

        if (kind == WAVFileStream) {
            const QByteArray file = fileBytes(rec.FileName() + ".wav");
            // Just the header: 12 bytes of RIFF, 24 of format and 8 of data chunk. The RIFF size
            // leaves out its first 8 bytes, hence 36 at offset 4, and the data size at offset 40
            // is 0.
            QCOMPARE(file.size(), 44);
            QCOMPARE(le32(file, 4), 36u);
            QCOMPARE(le32(file, 40), 0u);
            const WavInfo wav = readWav(rec.FileName() + ".wav");
            QVERIFY2(wav.ok, qPrintable(wav.error));
            QCOMPARE(wav.frames, 0);
        } else if (kind == Mp3FileStream) {
            QCOMPARE(fileSize(rec.FileName() + ".Mp3"), int64_t(Lame_Enc::state().flushed));
            QVERIFY(Lame_Enc::state().flushed <= 2 * 105);
        }
        QCOMPARE(rec.LastFailure(), QString());
    }

    // ---- the overwrite question -------------------------------------------

    void overwrite_data()
    {
        // In rows where no question is expected the answer stays empty. If a box did open there,
        // no button would match it.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("existing"); // extension of the file already there
        QTest::addColumn<QString>("answer");   // "Yes", "No" or "close"
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("goesOn");

        QTest::newRow("MP3 exists, Yes") << int(Mp3FileStream) << ".Mp3"
                                         << "Yes" << true << true;
        QTest::newRow("MP3 exists, No") << int(Mp3FileStream) << ".Mp3"
                                        << "No" << true << false;
        QTest::newRow("MP3 exists, box closed") << int(Mp3FileStream) << ".Mp3"
                                                << "close" << true << false;
        QTest::newRow("WAV exists, Yes") << int(WAVFileStream) << ".wav"
                                         << "Yes" << true << true;
        QTest::newRow("WAV exists, No") << int(WAVFileStream) << ".wav"
                                        << "No" << true << false;
        // Names differ by case on this file system.
        QTest::newRow("only .mp3 exists") << int(Mp3FileStream) << ".mp3"
                                          << "" << false << true;
        QTest::newRow("only .Mp3 exists, WAV kind") << int(WAVFileStream) << ".Mp3"
                                                    << "" << false << true;
    }

    void overwrite()
    {
        QFETCH(int, kind);
        QFETCH(QString, existing);
        QFETCH(QString, answer);
        QFETCH(bool, asked);
        QFETCH(bool, goesOn);

        TAudioRecord rec;
        examSettings(rec, TOutType(kind), 5);
        rec.setFileName(base(QStringLiteral("exists-%1").arg(QTest::currentDataTag())));
        const QString existingPath = rec.FileName() + existing;
        const QString outputPath = rec.FileName() + (kind == WAVFileStream ? ".wav" : ".Mp3");
        // Serves as a marker: it must survive a refusal untouched and be gone from the output
        // after a Yes.
        const QByteArray old("an earlier answer");
        {
            // The inner block closes the file, so the text is on disk before PrepareOutput looks.
            QFile f(existingPath);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(old);
        }

        QList<BoxRecord> boxes;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // PrepareOutput waits while the box is open, so the answer has to come from inside. The
        // hook only posts it: a zero timer fires once the event loop runs. A box that gets no
        // answer would hold the test up.
        Application::setBoxHook([&](QMessageBox *box, const BoxRecord &record) {
            boxes << record;
            icon = box->icon();
            if (answer == QLatin1String("close")) {
                QTimer::singleShot(0, box, [box] { box->close(); });
                return;
            }
            const auto buttons = box->buttons();
            // Buttons are found by their text, so the data rows must spell the labels as the box
            // shows them.
            for (QAbstractButton *b : buttons)
                if (b->text() == answer)
                    QTimer::singleShot(0, b, &QAbstractButton::click);
        });
        const bool result = rec.PrepareOutput();

        QCOMPARE(result, goesOn);
        QCOMPARE(boxes.size(), asked ? 1 : 0);
        if (asked) {
            QCOMPARE(boxes[0].kind, BoxKind::YesNo);
            QCOMPARE(boxes[0].text, kQuestion);
            QCOMPARE(boxes[0].caption, Application::title());
            QCOMPARE(icon, QMessageBox::Question);
        }
        // After a refusal, or a box closed without an answer, nothing may have begun: no encoder
        // stream, no output path, and the old file byte for byte as it was.
        if (!goesOn) {
            QCOMPARE(fileBytes(existingPath), old);
            QVERIFY(!Lame_Enc::state().streamOpen);
            QCOMPARE(rec.OutputPath(), QString());
            return;
        }
        QCOMPARE(rec.OutputPath(), outputPath);
        // Only the MP3 kind needs the encoder; a WAV recording must leave it alone.
        QCOMPARE(Lame_Enc::state().streamOpen, kind == Mp3FileStream);
        if (existingPath != outputPath)
            QCOMPARE(fileBytes(existingPath), old);
        rec.FinishOutput();
        // Overwriting has to replace the content, not add to it.
        QVERIFY(!fileBytes(outputPath).contains(old));
    }

    void creationFailure_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("MP3 file") << int(Mp3FileStream);
        QTest::newRow("WAV file") << int(WAVFileStream);
    }

    void creationFailure()
    {
        QFETCH(int, kind);
        TAudioRecord rec;
        examSettings(rec, TOutType(kind), 5);
        rec.setFileName(base("no/such/folder/answer"));
        // Caught by hand because the message matters too. Only its start is compared, up to the
        // name without extension; what follows is left open.
        try {
            rec.PrepareOutput();
            QFAIL("the output was prepared in a folder that does not exist");
        } catch (const Error &e) {
            QVERIFY2(e.message().startsWith(QStringLiteral("Cannot create file \"") + rec.FileName()),
                     qPrintable(e.message()));
        }
        // An exception from PrepareOutput must not leave the encoder stream open, or the next
        // recording could not start it.
        QVERIFY(!Lame_Enc::state().streamOpen);
        QCOMPARE(rec.OutputPath(), QString());
    }

    // ---- continuity at batch boundaries -----------------------------------

    void continuityAcrossBatches()
    {
        // Makes one whole recording and gives back its path, or an empty string when the output
        // could not be prepared. The recorder is gone by the time the caller reads the file.
        auto record = [&](const QString &name, int encBufferSize, const QList<QByteArray> &blocks) {
            TAudioRecord rec;
            examSettings(rec, Mp3FileStream, encBufferSize);
            rec.setFileName(base(name));
            rec.setOnData([](void *, int32_t) {});
            if (!rec.PrepareOutput())
                return QString();
            for (const QByteArray &b : blocks)
                rec.ProcessBlock(b.constData(), int32_t(b.size()));
            rec.FinishOutput();
            return rec.FileName() + ".Mp3";
        };

        SineSource sine;
        QList<QByteArray> seconds;
        for (int i = 0; i < 20; ++i)
            seconds << sine.next(kRate);
        // The reference is the same 20 seconds as a single block with a setting of 0, so it has no
        // block or batch boundary at all.
        QByteArray whole;
        for (const QByteArray &b : std::as_const(seconds))
            whole += b;

        const QString batched = record("continuity-batched", 5, seconds);
        const QString reference = record("continuity-whole", 0, {whole});

        const DecodedMp3 d = decodeMp3File(batched);
        const DecodedMp3 r = decodeMp3File(reference);
        VERIFY_LENGTH(d, 20 * kRate);
        VERIFY_LENGTH(r, 20 * kRate);
        QCOMPARE(d.sampleFrames(), r.sampleFrames());
        for (int channel = 0; channel < 2; ++channel) {
            QVERIFY(std::abs(dominantFrequency(d.samples, 2, kRate, channel) - 440.0) < 1.0);
            // Measured the same way on both files, so codec noise cancels out and any extra step
            // must come from a boundary.
            const int step = largestStep(d.samples, 2, channel, 2 * kFrameSamples);
            const int referenceStep = largestStep(r.samples, 2, channel, 2 * kFrameSamples);
            qInfo("channel %d: largest step %d, whole-file encode %d, clean sine %.0f", channel, step, referenceStep,
                  cleanStep(440));
            // Allows 2% over the reference: a reference of 1063 would permit 1063 + 21 = 1084.
            QVERIFY(step <= referenceStep + referenceStep / 50);
            QVERIFY(step < clickBound(440));
        }
        // Batching changes nothing of the encoder's input, so nothing of its
        // output either.
        QCOMPARE(fileBytes(batched), fileBytes(reference));

        // The measure would see a fault: a quarter period lost at the start
        // of one block is a jump of the full amplitude.
        SineSource broken;
        QList<QByteArray> faulty;
        for (int i = 0; i < 20; ++i) {
            // One period at 440 Hz is about 100 samples, so 25 is a quarter. Each second holds
            // whole cycles, so block 7 would start at a zero crossing and starts near the peak
            // instead.
            if (i == 7)
                broken.skip(25);
            faulty << broken.next(kRate);
        }
        const DecodedMp3 f = decodeMp3File(record("continuity-click", 5, faulty));
        QVERIFY(f.ok);
        const int clickStep = largestStep(f.samples, 2, 0, 2 * kFrameSamples);
        qInfo("with a quarter period lost: largest step %d", clickStep);
        QVERIFY(clickStep > clickBound(440));
    }

    // ---- full disk and other write failures --------------------------------

    void fullDisk_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("how"); // "stream", "limit" (RLIMIT_FSIZE) or "tmpfs"
        QTest::addColumn<int>("room");    // bytes that fit (not for tmpfs)
        QTest::addColumn<int>("blocks");
        QTest::addColumn<QString>("reason");

        const QString noSpace = QStringLiteral("No space left on device");
        const QString tooLarge = systemReason(EFBIG);
        // At 32 kbit/s a second takes 4000 bytes. The first batch of six seconds, about 24000
        // bytes, fits into 30000; the second, which would end near 48000, runs out partway.
        QTest::newRow("MP3, the stream runs out") << int(Mp3FileStream) << "stream" << 30000 << 14 << noSpace;
        QTest::newRow("MP3, file size limit") << int(Mp3FileStream) << "limit" << 30000 << 14 << tooLarge;
        QTest::newRow("MP3, 256 KiB file system") << int(Mp3FileStream) << "tmpfs" << 0 << 14 << noSpace;
        // Room for the header and 264600 / 176400 = 1.5 seconds, so the disk fills in the middle
        // of the second block.
        QTest::newRow("WAV, the stream runs out") << int(WAVFileStream) << "stream" << 44 + 264600 << 3 << noSpace;
        QTest::newRow("WAV, file size limit") << int(WAVFileStream) << "limit" << 300000 << 3 << tooLarge;
        QTest::newRow("WAV, 256 KiB file system") << int(WAVFileStream) << "tmpfs" << 0 << 3 << noSpace;
        QTest::newRow("WAV, the header does not fit") << int(WAVFileStream) << "stream" << 30 << 2 << noSpace;
    }

    void fullDisk()
    {
        QFETCH(int, kind);
        QFETCH(QString, how);
        QFETCH(int, room);
        QFETCH(int, blocks);
        QFETCH(QString, reason);

        // Declared ahead of the recorder, so it is destroyed after it: the output is closed before
        // its file system goes.
        SmallFileSystem tmpfs;
        if (how == QLatin1String("tmpfs") && !tmpfs.mounted())
            QSKIP("mounting a tmpfs is not allowed here");

        TAudioRecord rec;
        examSettings(rec, TOutType(kind), 5);
        // At 32 kbit/s a 256 KiB disk would take a minute to fill.
        if (how == QLatin1String("tmpfs"))
            rec.setMp3BitRate(b320);
        rec.setFileName(how == QLatin1String("tmpfs") ? tmpfs.filePath("answer") : base(QTest::currentDataTag()));
        const QString path = rec.FileName() + (kind == WAVFileStream ? ".wav" : ".Mp3");
        auto record = std::make_shared<ShortWriteStream::Record>();
        if (how == QLatin1String("stream"))
            TAudioRecord::setFileStreamFactory(
                [&](const QString &) { return std::make_unique<ShortWriteStream>(room, record); });
        int events = 0;
        rec.setOnData([&](void *, int32_t) { ++events; });

        SineSource sine;
        QByteArray fed;
        {
            // The limit lasts from PrepareOutput to FinishOutput, so the close-time writes meet it
            // too. It ends with this block, before the test writes or logs anything of its own.
            std::optional<FileSizeLimit> limit;
            if (how == QLatin1String("limit")) {
                limit.emplace(rlim_t(room));
                QVERIFY(limit->ok());
            }
            QVERIFY(rec.PrepareOutput());
            for (int i = 0; i < blocks; ++i) {
                const QByteArray block = sine.next(kRate);
                rec.ProcessBlock(block.constData(), block.size());
                fed += block;
            }
            rec.FinishOutput();
        }

        // The recording went on to its end and the reason is kept.
        QCOMPARE(events, kind == Mp3FileStream ? blocks + 1 : blocks);
        QVERIFY2(rec.LastFailure().contains(reason), qPrintable(rec.LastFailure()));
        QVERIFY(!Lame_Enc::state().streamOpen);

        QByteArray written;
        if (how == QLatin1String("stream")) {
            QVERIFY(record->released);
            written = record->bytes;
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(written);
        } else {
            written = fileBytes(path);
        }
        // What never fit is cut back to the end of the last whole frame (an
        // MPEG frame, a sample frame): the file never ends in a torn one.
        if (how == QLatin1String("tmpfs"))
            QVERIFY(written.size() <= 256 * 1024);
        else
            QVERIFY2(written.size() <= room && written.size() > room - (kind == Mp3FileStream ? 105 : 4),
                     qPrintable(QStringLiteral("%1 bytes kept of %2").arg(written.size()).arg(room)));
        // One message tells how much of the end was lost, and it must appear once, not once per
        // failed write. The row whose WAV header did not fit is left out.
        if (written.size() >= 44 || kind == Mp3FileStream)
            QVERIFY2(rec.Failures().filter(QStringLiteral("录音最后")).size() == 1,
                     qPrintable(rec.Failures().join('\n')));

        if (kind == Mp3FileStream) {
            const DecodedMp3 d = decodeMp3File(path);
            QVERIFY2(d.ok, qPrintable(d.error));
            qInfo("%lld bytes kept, %d frames, %.2f s decoded; %s", qlonglong(written.size()), d.frames, d.seconds(),
                  qPrintable(rec.LastFailure()));
            // Every whole frame that fit decodes.
            const double frameBytes = 144.0 * d.bitrateKbps * 1000 / kRate;
            // The bit rate comes from the decoded file, so this holds for 32 and for 320 kbit/s.
            // For 30000 bytes at 104.49 a frame it expects about 287 frames.
            QVERIFY2(std::abs(d.frames - written.size() / frameBytes) <= 2,
                     qPrintable(QStringLiteral("%1 frames in %2 bytes").arg(d.frames).arg(written.size())));
            QVERIFY(std::abs(dominantFrequency(d.samples, 2, kRate) - 440.0) < 1.0);
            return;
        }
        if (written.size() < 44)
            return; // not even the header fit: nothing to read back
        // The header must state what was kept, not what was recorded. For 44 + 264600 bytes it
        // holds 264636 here and 264600 in the data chunk, which makes 66150 sample frames.
        QCOMPARE(le32(written, 4), uint32_t(written.size() - 8));
        QCOMPARE(le32(written, 40), uint32_t(written.size() - 44));
        const WavInfo wav = readWav(path);
        QVERIFY2(wav.ok, qPrintable(wav.error));
        QCOMPARE(wav.frames, int64_t(written.size() - 44) / 4);
        qInfo("%lld bytes kept, %lld frames read back; %s", qlonglong(written.size()), qlonglong(wav.frames),
              qPrintable(rec.LastFailure()));
        // The audio kept must be the unbroken beginning of what was fed, with no hole where writes
        // failed.
        QVERIFY(wav.pcm == fed.left(wav.pcm.size()));
    }

    // A power loss costs at most the batch in progress: the file is synced
    // after every batch and after the close-time flush.
    void syncAfterEveryBatch_data()
    {
        QTest::addColumn<int>("encBufferSize");
        QTest::addColumn<int>("blocks");
        QTest::addColumn<int>("syncs");
        QTest::addColumn<bool>("syncFails");
        // Two full batches and the close make three syncs.
        QTest::newRow("batches of six, 14 blocks") << 5 << 14 << 3 << false;
        QTest::newRow("every block on its own") << 0 << 3 << 4 << false;
        // No audio is encoded here, yet each block ends a batch of its own, so three blocks and
        // the close give four syncs.
        QTest::newRow("negative setting") << -1 << 3 << 4 << false;
        QTest::newRow("the sync fails") << 5 << 7 << 2 << true;
    }

    void syncAfterEveryBatch()
    {
        QFETCH(int, encBufferSize);
        QFETCH(int, blocks);
        QFETCH(int, syncs);
        QFETCH(bool, syncFails);

        auto record = std::make_shared<ShortWriteStream::Record>();
        record->failFlush = syncFails;
        TAudioRecord::setFileStreamFactory(
            [&](const QString &) { return std::make_unique<ShortWriteStream>(int64_t(1) << 30, record); });
        TAudioRecord rec;
        examSettings(rec, Mp3FileStream, encBufferSize);
        rec.setFileName(base(QTest::currentDataTag()));
        QList<int> syncsAtEvent;
        // Notes how many syncs had happened when each event came, which shows their order, not
        // just their number.
        rec.setOnData([&](void *, int32_t) { syncsAtEvent << record->flushes; });
        QVERIFY(rec.PrepareOutput());
        SineSource sine;
        for (int i = 0; i < blocks; ++i) {
            const QByteArray block = sine.next(kRate);
            rec.ProcessBlock(block.constData(), block.size());
        }
        rec.FinishOutput();

        QCOMPARE(record->flushes, syncs);
        // The close-time event sees the file already synced.
        QCOMPARE(syncsAtEvent.last(), syncs);
        // A failed sync is noted but costs no audio: the writes went through, and the recording
        // carries on to its full length.
        if (syncFails) {
            QVERIFY2(rec.LastFailure().contains("Input/output error"), qPrintable(rec.LastFailure()));
            VERIFY_LENGTH(decodeMp3Bytes(record->bytes), sine.framesSoFar());
        } else {
            QCOMPARE(rec.LastFailure(), QString());
        }
    }

    // Failures that do not come from a full disk still reach LastFailure,
    // and only the first is kept.
    void otherFailuresAreNoted()
    {
        // An encoder error in the first batch, then a flush that finds the
        // disk full.
        ShortWriteStream *stream = nullptr;
        auto record = std::make_shared<ShortWriteStream::Record>();
        // The recorder owns the stream; the raw pointer lets the test change its capacity and is
        // good only until the recorder lets go of it. The factory runs again for the second
        // recording, so the pointer then means the new stream.
        TAudioRecord::setFileStreamFactory([&](const QString &) {
            auto s = std::make_unique<ShortWriteStream>(int64_t(1) << 30, record);
            stream = s.get();
            return s;
        });
        TAudioRecord rec;
        examSettings(rec, Mp3FileStream, 5);
        rec.setFileName(base("encoder-error"));
        rec.setOnData([](void *, int32_t) {});
        QVERIFY(rec.PrepareOutput());
        // Set after PrepareOutput, together with the replaced entry point, so counting begins with
        // the first block. The encoder is fed 1152 frames a call, so two pieces get through before
        // the third fails.
        g_failingEncodeCall = 3;
        beEntryPoints().beEncodeChunk = encodeFailingOnce;
        SineSource sine;
        for (int i = 0; i < 12; ++i) {
            const QByteArray block = sine.next(kRate);
            rec.ProcessBlock(block.constData(), block.size());
        }
        QCOMPARE(rec.LastFailure(), QStringLiteral("MP3编码失败: code %1").arg(BE_ERR_INVALID_FORMAT_PARAMETERS));
        // With the capacity set to the present size, the very next write finds no room.
        stream->setCapacity(stream->size());
        rec.FinishOutput();
        QCOMPARE(rec.LastFailure(), QStringLiteral("MP3编码失败: code %1").arg(BE_ERR_INVALID_FORMAT_PARAMETERS));
        // Decoded before the second recording begins, because both streams report into the same
        // record.
        const DecodedMp3 d = decodeMp3Bytes(record->bytes);
        QVERIFY(d.ok);
        // Two pieces of the first block and the eleven blocks after it (each
        // block is encoded on its own, so the failure costs the rest of its
        // block only), less what the encoder held when the flush found no
        // room.
        const int64_t encoded = 2 * kFrameSamples + 11 * kRate;
        // The sum is 2304 + 485100 = 487404 frames, so anything from 475884 to 490860 is accepted.
        QVERIFY(d.sampleFrames() >= encoded - kHeldByEncoder && d.sampleFrames() <= encoded + kSlackFrames);

        // A flush that finds no room, on a recording without other trouble.
        TAudioRecord second;
        examSettings(second, Mp3FileStream, 0);
        second.setFileName(base("flush-no-room"));
        second.setOnData([](void *, int32_t) {});
        QVERIFY(second.PrepareOutput());
        const QByteArray block = SineSource().next(kRate);
        second.ProcessBlock(block.constData(), block.size());
        QCOMPARE(second.LastFailure(), QString());
        stream->setCapacity(stream->size());
        second.FinishOutput();
        QVERIFY(Lame_Enc::state().flushed > 0);
        // The disk filled after one recorded second, which is the 0:01 in the message.
        QCOMPARE(second.LastFailure(),
                 QStringLiteral(
                     "0:01 起写入MP3文件失败，未写入的录音暂存在内存中，磁盘恢复后自动补写: No space left on device"));
        // The encoder's last frames never reached the file: measured at the
        // stop.
        QCOMPARE(second.Failures().size(), 2);
        // Only the fraction's start is compared, as the exact tail depends on the encoder; what it
        // holds back is well below one second.
        QVERIFY2(second.Failures()[1].startsWith(QStringLiteral("磁盘一直没有恢复，录音最后 0.")) &&
                     second.Failures()[1].endsWith(QStringLiteral(" 秒未能写入MP3文件: No space left on device")),
                 qPrintable(second.Failures()[1]));
    }

    // A failure while finishing still releases the output, keeps the file and
    // ends the encoder stream, and then reaches the caller.
    void failureWhileFinishing_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("flushRaises"); // else the close-time data event raises
        QTest::newRow("MP3 file, data event at close") << int(Mp3FileStream) << false;
        QTest::newRow("MP3 memory stream, data event at close") << int(Mp3MemoryStream) << false;
        QTest::newRow("MP3 blocks, data event at close") << int(Mp3Buffer) << false;
        QTest::newRow("MP3 file, the flush write raises") << int(Mp3FileStream) << true;
    }

    void failureWhileFinishing()
    {
        QFETCH(int, kind);
        QFETCH(bool, flushRaises);

        // Armed only after three blocks have gone in, so the write that fails is the one made by
        // FinishOutput.
        auto armed = std::make_shared<bool>(false);
        auto record = std::make_shared<ShortWriteStream::Record>();
        if (flushRaises)
            TAudioRecord::setFileStreamFactory(
                [&](const QString &) { return std::make_unique<RaisingStream>(armed, record); });
        TAudioRecord rec;
        // With a setting of 0 each block is in the output before the close, so the failure can
        // cost no more than the tail the encoder still holds.
        examSettings(rec, TOutType(kind), 0);
        rec.setFileName(base(QTest::currentDataTag()));
        const QString path = rec.FileName() + ".Mp3";
        bool closing = false;
        rec.setOnData([&](void *, int32_t) {
            if (closing && !flushRaises)
                throw Error(QStringLiteral("handler failed"));
        });
        QVERIFY(rec.PrepareOutput());
        SineSource sine;
        for (int i = 0; i < 3; ++i) {
            const QByteArray block = sine.next(kRate);
            rec.ProcessBlock(block.constData(), block.size());
        }
        closing = true;
        *armed = flushRaises;
        // The error has to come out to the caller, but only after the cleanup: the checks that
        // follow look at the state left behind by the exception.
        QVERIFY_THROWS_EXCEPTION(Error, rec.FinishOutput());

        QVERIFY(!Lame_Enc::state().streamOpen);
        QVERIFY(Lame_Enc::state().mp3Buffer == nullptr);
        if (flushRaises) {
            QVERIFY(record->released);
            // Three seconds went in before the flush; all but the held tail
            // is in the file.
            const DecodedMp3 d = decodeMp3Bytes(record->bytes);
            QVERIFY(d.ok);
            QVERIFY(d.sampleFrames() >= 3 * kRate - kHeldByEncoder && d.sampleFrames() <= 3 * kRate + kSlackFrames);
        } else if (kind == Mp3FileStream) {
            // Here the handler fails at the close-time event, which comes after the flush, so the
            // file is complete and must decode to its full length.
            QVERIFY(lockIsFree(path));
            VERIFY_LENGTH(decodeMp3File(path), sine.framesSoFar());
        }
        // The recorder is fit for the next recording.
        rec.setOnData([](void *, int32_t) {});
        // Back to real files before the repeat, as the raising stream would fail again while its
        // flag is set.
        TAudioRecord::setFileStreamFactory({});
        // A new name, since the first file exists by now and would bring up the overwrite
        // question.
        rec.setFileName(base(QStringLiteral("%1-again").arg(QTest::currentDataTag())));
        QVERIFY(rec.PrepareOutput());
        rec.FinishOutput();
        QVERIFY(!Lame_Enc::state().streamOpen);
    }
};

// The overwrite test opens a real QMessageBox, so this needs the variant that starts a full
// application object, not the one without a GUI.
QTEST_MAIN(tst_Routing)
#include "tst_routing.moc"
