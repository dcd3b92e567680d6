// What a recording file survives while it is written: a disk that fills and
// frees again, a write that stops in the middle of a frame, a disk that never
// frees, the bound of what waits in memory, the file deleted, renamed away or
// replaced. Each recording is compared with the same sound recorded on a
// healthy disk, byte for byte, and read back with libmpg123, libsndfile and
// ffmpeg. Blocks are handed to the routing directly.

#include "fixtures/Audio.h"
#include "fixtures/ExamSettings.h"
#include "fixtures/TestEvents.h"
#include "platform/Application.h"
#include "recorder/AudioRecord.h"
#include "recorder/LateWrite.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <functional>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

using namespace Platform;

namespace {

constexpr int kRate = 44100;
constexpr int kWavBytesPerSecond = kRate * 4;
constexpr int kMp3BytesPerSecond = 32000 / 8;

// What ffmpeg finds wrong with a file: empty when it decodes cleanly.
QString ffmpegErrors(const QString &path)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("ffmpeg"), {"-nostdin", "-v", "error", "-i", path, "-f", "null", "-"});
    if (!p.waitForFinished(60000))
        return QStringLiteral("ffmpeg did not finish");
    const QString out = QString::fromUtf8(p.readAll()).trimmed();
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("exit %1: %2").arg(p.exitCode()).arg(out);
    return out;
}

// The seconds in a report such as "... 共 7.9 秒录音丢失".
double secondsIn(const QString &text)
{
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("([0-9]+\\.[0-9]) 秒")).match(text);
    return m.hasMatch() ? m.captured(1).toDouble() : -1;
}

// Holds the process's file size limit while armed; a write past it fails
// with EFBIG instead of killing the process.
class FileSizeLimit
{
public:
    FileSizeLimit()
    {
        getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit()
    {
        lift();
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool set(rlim_t bytes)
    {
        struct rlimit limited = m_old;
        limited.rlim_cur = bytes;
        return setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    void lift() { setrlimit(RLIMIT_FSIZE, &m_old); }

private:
    struct rlimit m_old;
    void (*m_oldHandler)(int) = nullptr;
};

// A 256 KiB file system of its own, and another file that fills it.
class SmallFileSystem
{
public:
    SmallFileSystem()
    {
        if (m_dir.isValid())
            m_mounted = ::mount("tmpfs", QFile::encodeName(m_dir.path()).constData(), "tmpfs", 0, "size=256k") == 0;
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    // Another program writes until the disk is full.
    void fill()
    {
        QFile f(filePath("filler"));
        if (!f.open(QIODevice::WriteOnly))
            return;
        const QByteArray chunk(4096, '\0');
        while (f.write(chunk) == chunk.size() && f.flush()) {
        }
    }
    void free() { QFile::remove(filePath("filler")); }

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
};

struct Recording
{
    QByteArray bytes;
    QStringList failures;
    QStringList live; // as the failure event told them, while recording
    int64_t fedFrames = 0;
    bool lostNothing = false;
    QString writtenSha; // what the recorder says it wrote, empty when it cannot
};

// Records `blocks` one-second blocks of a 440 Hz sine with the exam settings
// (or WAV), calling `before(i)` ahead of block i and `before(blocks)` ahead
// of the stop.
Recording record(const QString &fileName, TOutType kind, int blocks, int encBufferSize,
                 const std::function<void(int)> &before = {})
{
    Recording r;
    TAudioRecord rec;
    applyExamSettings(rec);
    rec.setOutType(kind);
    rec.setEncBufferSize(encBufferSize);
    rec.setFileName(fileName);
    rec.setOnData([](void *, int32_t) {});
    rec.setOnFailure([&](const QString &text) { r.live << text; });
    if (!rec.PrepareOutput())
        return r;
    const QString path = rec.OutputPath();
    for (int i = 0; i < blocks; ++i) {
        if (before)
            before(i);
        const QByteArray block = makeSine(440, 1.0, kRate, 2, 16, 0.5, r.fedFrames);
        r.fedFrames += kRate;
        rec.ProcessBlock(block.constData(), block.size());
    }
    if (before)
        before(blocks);
    rec.FinishOutput();
    r.failures = rec.Failures();
    r.bytes = contents(path);
    r.lostNothing = rec.LostNothing();
    int64_t writtenSize = 0;
    if (!rec.WrittenDigest(&writtenSize, &r.writtenSha))
        r.writtenSha.clear();
    return r;
}

} // namespace

class tst_Pending : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString base(const QString &name) const { return m_dir.filePath(name); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        Application::setTitle(QStringLiteral("口语录音考试工具"));
    }

    void cleanup()
    {
        TAudioRecord::setFileStreamFactory({});
        TPendingWrites::setBound(0);
        if (Lame_Enc::state().streamOpen)
            Lame_Enc::DeInitMp3Stream();
    }

    // ---- the disk fills and frees again ----------------------------------

    void fullThenFreed_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("how"); // "stream" (stand-in), "limit" (RLIMIT_FSIZE) or "tmpfs"
        QTest::addColumn<int>("encBufferSize");
        QTest::addColumn<int>("fullAt");  // block before which the disk fills
        QTest::addColumn<int>("room");    // bytes that still fit then (stream, limit)
        QTest::addColumn<int>("freedAt"); // block before which it frees; blocks: only at the stop
        QTest::addColumn<int>("blocks");

        const int mp3 = int(Mp3FileStream);
        const int wav = int(WAVFileStream);
        // At a frame boundary no write is short; 37 bytes into the next one
        // the file stops mid-frame, and the rest of that frame must follow
        // once there is room, not the frame after it.
        QTest::newRow("MP3, stand-in, full for 12 s") << mp3 << "stream" << 5 << 3 << 0 << 15 << 30;
        QTest::newRow("MP3, stand-in, stops mid-frame") << mp3 << "stream" << 5 << 3 << 37 << 15 << 30;
        QTest::newRow("MP3, stand-in, every block on its own") << mp3 << "stream" << 0 << 3 << 1001 << 9 << 14;
        QTest::newRow("MP3, stand-in, freed only at the stop") << mp3 << "stream" << 5 << 4 << 37 << 20 << 20;
        QTest::newRow("MP3, file size limit") << mp3 << "limit" << 5 << 7 << 5000 << 19 << 30;
        QTest::newRow("MP3, 256 KiB disk filled by another file") << mp3 << "tmpfs" << 5 << 7 << 0 << 19 << 30;
        QTest::newRow("WAV, stand-in, stops mid-sample") << wav << "stream" << 0 << 2 << 4001 << 5 << 8;
        QTest::newRow("WAV, file size limit") << wav << "limit" << 0 << 2 << 100003 << 6 << 8;
    }

    void fullThenFreed()
    {
        QFETCH(int, kind);
        QFETCH(QString, how);
        QFETCH(int, encBufferSize);
        QFETCH(int, fullAt);
        QFETCH(int, room);
        QFETCH(int, freedAt);
        QFETCH(int, blocks);

        SmallFileSystem tmpfs;
        if (how == QLatin1String("tmpfs") && !tmpfs.mounted())
            QSKIP("mounting a tmpfs is not allowed here");
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        const Recording healthy = record(base(tag + "-healthy"), TOutType(kind), blocks, encBufferSize);
        QVERIFY(healthy.failures.isEmpty());

        ShortWriteStream *stream = nullptr;
        auto standIn = std::make_shared<ShortWriteStream::Record>();
        if (how == QLatin1String("stream"))
            TAudioRecord::setFileStreamFactory([&](const QString &) {
                auto s = std::make_unique<ShortWriteStream>(int64_t(1) << 40, standIn);
                stream = s.get();
                return s;
            });
        FileSizeLimit limit;
        const QString name = how == QLatin1String("tmpfs") ? tmpfs.filePath("answer") : base(tag);
        const QString path = name + (kind == WAVFileStream ? ".wav" : ".Mp3");
        int64_t sizeWhenFull = 0;
        Recording r = record(name, TOutType(kind), blocks, encBufferSize, [&](int i) {
            if (i == fullAt) {
                sizeWhenFull = how == QLatin1String("stream") ? stream->size() : QFileInfo(path).size();
                if (how == QLatin1String("stream"))
                    stream->setCapacity(sizeWhenFull + room);
                else if (how == QLatin1String("limit"))
                    QVERIFY(limit.set(rlim_t(sizeWhenFull + room)));
                else
                    tmpfs.fill();
            }
            if (i == freedAt) {
                if (how == QLatin1String("stream"))
                    stream->setCapacity(int64_t(1) << 40);
                else if (how == QLatin1String("limit"))
                    limit.lift();
                else
                    tmpfs.free();
            }
        });
        if (how == QLatin1String("stream")) {
            QVERIFY(standIn->released);
            QVERIFY(standIn->shortWrites > 0);
            r.bytes = standIn->bytes;
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(r.bytes) == r.bytes.size());
        }

        // Nothing lost, nothing torn: the very bytes of the healthy disk.
        QCOMPARE(r.bytes.size(), healthy.bytes.size());
        QVERIFY(r.bytes == healthy.bytes);
        QVERIFY2(ffmpegErrors(path).isEmpty(), qPrintable(ffmpegErrors(path)));
        if (kind == Mp3FileStream) {
            const DecodedMp3 d = decodeMp3File(path);
            QVERIFY2(d.ok, qPrintable(d.error));
            QVERIFY(d.sampleFrames() >= r.fedFrames);
        } else {
            const WavInfo wav = readWav(path);
            QVERIFY2(wav.ok, qPrintable(wav.error));
            QCOMPARE(wav.frames, r.fedFrames);
        }
        // Told the moment it happened, and at the stop that it was made good.
        const QString what = kind == WAVFileStream ? QStringLiteral("WAV") : QStringLiteral("MP3");
        // Placed in time: the seconds recorded at the end of the batch in
        // which it happened.
        const auto at = [&](int blocksRecorded) {
            const int batch = encBufferSize + 1;
            const int end = std::min(blocks, (blocksRecorded + batch - 1) / batch * batch);
            return QStringLiteral("0:%1 起").arg(end, 2, 10, QLatin1Char('0'));
        };
        QCOMPARE(r.failures.size(), 2);
        QVERIFY2(r.failures[0].startsWith(at(fullAt + 1) +
                                          QStringLiteral("写入%1文件失败，未写入的录音暂存在内存中").arg(what)),
                 qPrintable(r.failures.join('\n')));
        QCOMPARE(r.failures[1],
                 at(freedAt + 1) + QStringLiteral("磁盘恢复，暂存的录音已全部补写到%1文件，没有丢失").arg(what));
        QCOMPARE(r.live, r.failures);
    }

    // ---- the disk never frees ---------------------------------------------

    // The file keeps every whole frame that fit and ends where a frame ends;
    // the rest is measured.
    void neverFreed_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("room");
        QTest::newRow("MP3, full mid-frame") << int(Mp3FileStream) << 20037;
        QTest::newRow("WAV, full mid-sample") << int(WAVFileStream) << 44 + 3 * kWavBytesPerSecond + 3;
    }

    void neverFreed()
    {
        QFETCH(int, kind);
        QFETCH(int, room);
        const int blocks = 12;
        const Recording healthy = record(base(QStringLiteral("never-%1-healthy").arg(kind)), TOutType(kind), blocks, 5);
        auto standIn = std::make_shared<ShortWriteStream::Record>();
        TAudioRecord::setFileStreamFactory(
            [&](const QString &) { return std::make_unique<ShortWriteStream>(room, standIn); });
        Recording r = record(base(QStringLiteral("never-%1").arg(kind)), TOutType(kind), blocks, 5);
        const QByteArray kept = standIn->bytes;
        const QString path = base(QStringLiteral("never-%1.kept").arg(kind));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(kept) == kept.size());
        f.close();

        QVERIFY(kept.size() <= room);
        double keptSeconds = 0;
        if (kind == Mp3FileStream) {
            // A prefix of the healthy file that ends where the next frame's
            // header begins.
            QVERIFY(healthy.bytes.startsWith(kept));
            QCOMPARE(uint8_t(healthy.bytes[kept.size()]), uint8_t(0xFF));
            QVERIFY(room - kept.size() < 105);
            QVERIFY2(ffmpegErrors(path).isEmpty(), qPrintable(ffmpegErrors(path)));
            const DecodedMp3 d = decodeMp3File(path);
            QVERIFY(d.ok);
            keptSeconds = d.frames * 1152.0 / kRate;
        } else {
            QCOMPARE((kept.size() - 44) % 4, 0);
            QVERIFY(healthy.bytes.mid(44).startsWith(kept.mid(44)));
            keptSeconds = double(kept.size() - 44) / kWavBytesPerSecond;
        }
        // The loss is what the healthy file has beyond what was kept.
        const double healthySeconds =
            kind == Mp3FileStream ? decodeMp3Bytes(healthy.bytes).frames * 1152.0 / kRate : double(blocks);
        QCOMPARE(r.failures.size(), 2);
        QVERIFY2(r.failures[1].startsWith(QStringLiteral("磁盘一直没有恢复，录音最后 ")), qPrintable(r.failures[1]));
        QVERIFY2(
            std::abs(secondsIn(r.failures[1]) - (healthySeconds - keptSeconds)) <= 0.06,
            qPrintable(QStringLiteral("%1; %2 s kept of %3").arg(r.failures[1]).arg(keptSeconds).arg(healthySeconds)));
    }

    // ---- the disk frees after the stop --------------------------------------

    // A recorder that keeps late writes hands the open file and what waits
    // over at the stop instead of cutting them off; freed later, the file
    // gets every byte; given up, it ends on a whole frame and the loss is
    // the sound that never reached it.
    void lateWriteAfterTheStop_data()
    {
        QTest::addColumn<bool>("freed");
        QTest::newRow("freed after the stop") << true;
        QTest::newRow("never freed, given up at exit") << false;
    }

    void lateWriteAfterTheStop()
    {
        QFETCH(bool, freed);
        const int blocks = 12;
        const Recording healthy = record(base(QStringLiteral("late-%1-healthy").arg(freed)), Mp3FileStream, blocks, 5);
        auto standIn = std::make_shared<ShortWriteStream::Record>();
        ShortWriteStream *stream = nullptr;
        TAudioRecord::setFileStreamFactory([&](const QString &) {
            auto s = std::make_unique<ShortWriteStream>(20037, standIn);
            stream = s.get();
            return s;
        });
        std::shared_ptr<TLateWrite> late;
        {
            TAudioRecord rec;
            applyExamSettings(rec);
            rec.setOutType(Mp3FileStream);
            rec.setEncBufferSize(5);
            rec.setFileName(base(QStringLiteral("late-%1").arg(freed)));
            rec.setOnData([](void *, int32_t) {});
            rec.setKeepsLateWrites(true);
            QVERIFY(rec.PrepareOutput());
            int64_t fed = 0;
            for (int i = 0; i < blocks; ++i) {
                const QByteArray block = makeSine(440, 1.0, kRate, 2, 16, 0.5, fed);
                fed += kRate;
                rec.ProcessBlock(block.constData(), block.size());
            }
            rec.FinishOutput();
            late = rec.TakeLateWrite();
            QVERIFY(late);
            QVERIFY(!rec.LostNothing());
            QVERIFY(rec.LostNothing(true));
            QVERIFY2(rec.Failures().last().contains(QStringLiteral("程序结束前会继续补写")),
                     qPrintable(rec.Failures().join('\n')));
        }
        // The recorder is gone; the file and what waits are not.
        QVERIFY(!standIn->released);
        QVERIFY(!late->retry());
        const double waiting = late->pendingSeconds();
        QVERIFY(waiting > 5);
        if (freed) {
            stream->setCapacity(int64_t(1) << 40);
            QVERIFY(late->retry());
            QVERIFY(late->done());
            QVERIFY(standIn->bytes == healthy.bytes);
            late.reset();
            QVERIFY(standIn->released);
            return;
        }
        const double lost = late->abandon();
        const QByteArray kept = standIn->bytes;
        late.reset();
        QVERIFY(healthy.bytes.startsWith(kept));
        QCOMPARE(uint8_t(healthy.bytes[kept.size()]), uint8_t(0xFF));
        const double keptSeconds = decodeMp3Bytes(kept).frames * 1152.0 / kRate;
        const double healthySeconds = decodeMp3Bytes(healthy.bytes).frames * 1152.0 / kRate;
        QVERIFY2(
            std::abs(lost - (healthySeconds - keptSeconds)) <= 0.06,
            qPrintable(QStringLiteral("%1 s lost; %2 s kept of %3").arg(lost).arg(keptSeconds).arg(healthySeconds)));
    }

    // ---- the bound of what waits ------------------------------------------

    // Beyond the bound whole frames are dropped until there is room again;
    // the loss is measured, placed in time and reported, and the file still
    // decodes.
    void boundReached()
    {
        constexpr int kBound = 16 * 1024;
        TPendingWrites::setBound(kBound);
        ShortWriteStream *stream = nullptr;
        auto standIn = std::make_shared<ShortWriteStream::Record>();
        TAudioRecord::setFileStreamFactory([&](const QString &) {
            auto s = std::make_unique<ShortWriteStream>(int64_t(1) << 40, standIn);
            stream = s.get();
            return s;
        });
        // Full from the 3rd second to the 15th, every block written on its own.
        const int fullFrom = 2, freedAt = 14, blocks = 20;
        Recording r = record(base("bound"), Mp3FileStream, blocks, 0, [&](int i) {
            if (i == fullFrom)
                stream->setCapacity(stream->size());
            if (i == freedAt)
                stream->setCapacity(int64_t(1) << 40);
        });
        const QString path = base("bound.kept.Mp3");
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(standIn->bytes) == standIn->bytes.size());
        f.close();

        // 16 KiB hold 4.1 s at 32 kbit/s: of the 12 s the disk was full, the
        // rest is lost.
        const double expected = (freedAt - fullFrom) - double(kBound) / kMp3BytesPerSecond;
        const QStringList lost = r.failures.filter(QStringLiteral("秒录音丢失"));
        QCOMPARE(lost.size(), 1);
        QVERIFY2(std::abs(secondsIn(lost[0]) - expected) <= 0.5, qPrintable(lost[0]));
        // Placed in time: from about when the bound was reached.
        QVERIFY2(lost[0].contains(QStringLiteral("从 0:06 起")) || lost[0].contains(QStringLiteral("从 0:05 起")),
                 qPrintable(lost[0]));
        QVERIFY2(r.live.filter(QStringLiteral("的录音无法保存")).size() == 1, qPrintable(r.live.join("\n")));
        QVERIFY(r.failures.filter(QStringLiteral("没有丢失")).isEmpty());
        const DecodedMp3 d = decodeMp3File(path);
        QVERIFY2(d.ok, qPrintable(d.error));
        qInfo("%s; decoded %.2f s of %d s", qPrintable(lost[0]), d.seconds(), blocks);
        // The frames on either side of the cut are whole.
        QVERIFY2(ffmpegErrors(path).isEmpty(), qPrintable(ffmpegErrors(path)));
        QVERIFY(std::abs(d.seconds() + secondsIn(lost[0]) - blocks) <= 0.5);
        QVERIFY(std::abs(dominantFrequency(d.samples, 2, kRate) - 440.0) < 1.0);
    }

    // ---- the file loses its name -------------------------------------------

    void fileLosesItsName_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("lossText"); // noted at once, and at the stop
        QTest::addColumn<QString>("madeGoodText");
        const QString name = QStringLiteral("录音文件在录音中被删除或替换，正在按原名重新写入");
        const QString nameBack = QStringLiteral("录音文件在录音中被删除或替换，已按原名重新写入全部录音");
        const QString folder = QStringLiteral("录音文件夹在录音中被删除，正在重新创建并按原名写回录音");
        const QString folderBack = QStringLiteral("录音文件夹在录音中被删除，已重新创建并按原名写回全部录音，没有丢失");
        const QString changed = QStringLiteral("录音文件在录音中被其他程序改写，正在按录音的原样重新写入");
        const QString changedBack =
            QStringLiteral("录音文件在录音中被其他程序改写，已按原样重新写入全部录音，没有丢失");
        const int mp3 = int(Mp3FileStream);
        // clang-format off
        QTest::newRow("MP3 deleted") << mp3 << "deleted" << name << nameBack;
        QTest::newRow("MP3 renamed away") << mp3 << "renamed" << name << nameBack;
        QTest::newRow("MP3 replaced by another file") << mp3 << "replaced" << name << nameBack;
        QTest::newRow("MP3 deleted twice") << mp3 << "twice" << name << nameBack;
        QTest::newRow("WAV deleted") << int(WAVFileStream) << "deleted" << name << nameBack;
        QTest::newRow("MP3 deleted with its folder") << mp3 << "folder" << folder << folderBack;
        QTest::newRow("MP3 folder removed and made again") << mp3 << "remade" << name << nameBack;
        QTest::newRow("MP3 copied over, shorter") << mp3 << "copied over" << changed << changedBack;
        QTest::newRow("MP3 written over in place, same size") << mp3 << "written over" << changed << changedBack;
        QTest::newRow("WAV copied over") << int(WAVFileStream) << "copied over" << changed << changedBack;
        // clang-format on
    }

    // Whatever is done to the file or its folder from outside, at the stop
    // the name holds exactly the bytes of an undisturbed recording, and the
    // stop says what happened and that nothing was lost.
    void fileLosesItsName()
    {
        QFETCH(int, kind);
        QFETCH(QString, what);
        QFETCH(QString, lossText);
        QFETCH(QString, madeGoodText);
        const int blocks = 20;
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
        const Recording healthy = record(base(tag + "-healthy"), TOutType(kind), blocks, 5);
        QVERIFY(QDir(m_dir.path()).mkdir(tag));
        const QString name = base(tag + "/answer");
        const QString path = name + (kind == WAVFileStream ? ".wav" : ".Mp3");
        Recording r = record(name, TOutType(kind), blocks, 5, [&](int i) {
            if (i != 10 && !(i == 15 && what == QLatin1String("twice")))
                return;
            if (what == QLatin1String("renamed")) {
                QVERIFY(QFile::rename(path, path + ".moved"));
            } else if (what == QLatin1String("replaced")) {
                QFile other(path + ".other");
                QVERIFY(other.open(QIODevice::WriteOnly));
                other.write("not the recording");
                other.close();
                QVERIFY(::rename(QFile::encodeName(other.fileName()).constData(),
                                 QFile::encodeName(path).constData()) == 0);
            } else if (what == QLatin1String("copied over") || what == QLatin1String("written over")) {
                // The same file, other bytes: as cp or an editor's save does.
                const qint64 size = QFileInfo(path).size();
                QVERIFY(size > 0);
                QFile same(path);
                const bool truncate = what == QLatin1String("copied over");
                QVERIFY(same.open(QIODevice::ReadWrite | (truncate ? QIODevice::Truncate : QIODevice::ReadWrite)));
                same.write(QByteArray(truncate ? 1000 : size, 'j'));
                same.close();
                QCOMPARE(QFileInfo(path).size(), truncate ? 1000 : size);
            } else {
                QVERIFY(QFile::remove(path));
            }
            if (what == QLatin1String("folder") || what == QLatin1String("remade")) {
                QVERIFY(QDir(m_dir.filePath(tag)).removeRecursively());
                if (what == QLatin1String("remade"))
                    QVERIFY(QDir(m_dir.path()).mkdir(tag));
            }
        });
        // Under its name again, whole: the bytes of the healthy recording.
        QVERIFY(r.bytes == healthy.bytes);
        QVERIFY2(ffmpegErrors(path).isEmpty(), qPrintable(ffmpegErrors(path)));
        QCOMPARE(r.failures, QStringList({lossText, madeGoodText}));
        QCOMPARE(r.live.first(), r.failures.first());
        QVERIFY(r.lostNothing);
        // What the recorder vouches for is what it wrote.
        if (kind == Mp3FileStream)
            QCOMPARE(r.writtenSha,
                     QString::fromLatin1(QCryptographicHash::hash(healthy.bytes, QCryptographicHash::Sha256).toHex()));
        // No temporary file is left beside it.
        QCOMPARE(QDir(m_dir.filePath(tag)).entryList({"*restore*"}, QDir::Files), QStringList());
    }

    // A folder that cannot be made again (its parent is now a plain file):
    // the loss is told with the reason, and the recording is not called whole.
    void folderThatCannotBeMadeAgain()
    {
        QVERIFY(QDir(m_dir.path()).mkdir("gone"));
        const QString path = base("gone/answer.Mp3");
        Recording r = record(base("gone/answer"), Mp3FileStream, 12, 5, [&](int i) {
            if (i != 6)
                return;
            QVERIFY(QDir(m_dir.filePath("gone")).removeRecursively());
            QFile blocker(base("gone"));
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        });
        QVERIFY(!QFile::exists(path));
        QVERIFY(!r.lostNothing);
        QVERIFY2(
            r.failures.last().startsWith(QStringLiteral("录音文件在录音中被删除、替换或改写，无法按原名重新写入: ")),
            qPrintable(r.failures.join('\n')));
    }
};

QTEST_MAIN(tst_Pending)
#include "tst_pending.moc"
