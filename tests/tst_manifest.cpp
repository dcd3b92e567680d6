// The manifest beside a recording: every key docs/manifest.md names, times
// with their UTC offset, the atomic write, the completion of a manifest that
// a killed program left, and --verify's verdicts. Sizes and SHA-256 are
// checked against sha256sum, not against our own hashing.

#include "station/Manifest.h"
#include "station/Verify.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QTimeZone>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// QVERIFY and QCOMPARE return only from this helper when they fail: the test is marked failed, but
// the caller carries on with whatever is on disk. Truncate lets a test call it twice on one path
// to replace the content.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Gives an independent digest from the command-line tool, which must be on the PATH. Its output is
// the 64 hex digits followed by the file name, so the first 64 characters are kept. If the tool
// fails or the file is missing, the result is an empty string.
QString sha256sum(const QString &path)
{
    QProcess p;
    p.start("sha256sum", {path});
    p.waitForFinished();
    return QString::fromLatin1(p.readAllStandardOutput().left(64));
}

// An unreadable file or invalid JSON yields an empty object, so the caller's lookups then give
// undefined values and its comparisons fail instead of crashing.
QJsonObject readJson(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// A manifest as the program writes it at the start of a recording.
RecordingManifest started(const QString &file)
{
    // The state is left at its default, which startUpReadsOnlyPlainFiles reads back as
    // "recording". Tests that need another state set it themselves.
    RecordingManifest m;
    m.file = file;
    m.examNumber = "20240301";
    // The slash could not stand in a file name, but the manifest has to keep the name exactly as
    // entered.
    m.name = "李/明";
    m.station = "考场-07";
    m.programVersion = "1.0.0";
    // A fixed offset instead of the local zone keeps the expected text "+08:00" the same on every
    // machine.
    m.startTime = QDateTime(QDate(2026, 12, 13), QTime(9, 30, 5), QTimeZone(8 * 3600));
    m.plannedSeconds = 60;
    // Matches a recording of 80000 bytes at the 32 kbit/s set below: 80000 * 8 / 32000 = 20 s. A
    // shorter file makes completion see a lost tail.
    m.recordedSeconds = 20;
    m.sourceName = "default";
    m.sampleRate = 44100;
    m.channels = 2;
    m.bitsPerSample = 16;
    m.mp3BitRate = 32;
    m.mp3MaxBitRate = 320;
    m.mp3Quality = "NORMAL";
    // One failure is noted beforehand, so a test can tell whether completion appends to the list
    // or replaces it.
    m.failures = {"写入MP3文件失败: No space left on device"};
    return m;
}

} // namespace

// The tests write a manifest and a recording into one temporary folder, run the Manifest or Verify
// function on them, and read the JSON back from disk. What counts is therefore the file a later
// start would find, not the object in memory.
class TestManifest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.path() + "/" + name; }

private slots:
    // Runs before every test function and every data row. The temporary folder lives as long as
    // the test object, so it is emptied here; otherwise completeInterrupted, which scans the whole
    // folder, would pick up manifests left by earlier rows.
    void init()
    {
        QDir(m_dir.path()).removeRecursively();
        QDir().mkpath(m_dir.path());
    }

    void holdsEveryDocumentedKey()
    {
        // The key column of the table in docs/manifest.md.
        QFile doc(qEnvironmentVariable("OER_SOURCE_DIR") + "/docs/manifest.md");
        // The test needs OER_SOURCE_DIR in its environment; without it the path becomes
        // /docs/manifest.md and the test stops here.
        QVERIFY2(doc.open(QIODevice::ReadOnly), "OER_SOURCE_DIR/docs/manifest.md");
        QStringList documented;
        // Takes the whole first cell when it starts and ends with a backtick. Heading and
        // separator rows have none and are skipped. A cell may name several keys, which the inner
        // expression then picks out one by one.
        const QRegularExpression row("^\\| (`[^|]+`) \\|");
        for (const QString &line : QString::fromUtf8(doc.readAll()).split('\n')) {
            const auto match = row.match(line);
            if (!match.hasMatch())
                continue;
            for (const auto &key : QRegularExpression("`(\\w+)`").globalMatch(match.captured(1)))
                documented << key.captured(1);
        }
        // Guards against a changed table layout: if the expression matched nothing, the loop over
        // the keys below would pass without checking anything.
        QVERIFY(documented.size() >= 20);
        RecordingManifest m = started("x.Mp3");
        // One gap with a cause and one silent stretch without, so both forms of an entry are seen
        // in the JSON.
        m.gaps = {{12.5, 1.5, "声音服务器停止"}};
        m.noSignal = {{30, 10, {}}};
        const QJsonObject o = m.toJson();
        for (const QString &key : documented)
            QVERIFY2(o.contains(key), qPrintable("no key " + key));
        QCOMPARE(o["schema"].toString(), "oral-exam-recording");
        QCOMPARE(o["schemaVersion"].toInt(), 1);
        // QJsonObject returns its keys sorted, hence "description" before "name".
        QCOMPARE(o["source"].toObject().keys(), QStringList({"description", "name"}));
        QCOMPARE(o["capture"].toObject()["sampleRate"].toInt(), 44100);
        QCOMPARE(o["mp3"].toObject()["bitRate"].toInt(), 32);
        // The default of true makes a missing key fail here, where toBool() alone would read it as
        // false and pass.
        QCOMPARE(o["mp3"].toObject()["vbr"].toBool(true), false);
        QCOMPARE(o["gaps"].toArray()[0].toObject(),
                 QJsonObject({{"start", 12.5}, {"length", 1.5}, {"cause", "声音服务器停止"}}));
        // Whole objects are compared, so an empty cause must be left out altogether; a "cause" key
        // with an empty string would fail.
        QCOMPARE(o["noSignal"].toArray()[0].toObject(), QJsonObject({{"start", 30}, {"length", 10}}));
        QCOMPARE(o["name"].toString(), "李/明");
    }

    void timesCarryTheirUtcOffset_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("text");
        const QDate d(2026, 12, 13);
        // The 700 ms are there to be dropped: the expected texts end in second 05, neither rounded
        // up to 06 nor written with a fraction.
        const QTime t(9, 30, 5, 700);
        // clang-format off
        QTest::newRow("UTC+8") << QDateTime(d, t, QTimeZone(8 * 3600)) << "2026-12-13T09:30:05+08:00";
        // UTC is written as a numeric offset too, not as "Z".
        QTest::newRow("UTC") << QDateTime(d, t, QTimeZone(0)) << "2026-12-13T09:30:05+00:00";
        // The offset is -(10800 + 1800) = -12600 s, which checks both the sign and an offset that
        // is not a whole hour.
        QTest::newRow("UTC-3:30") << QDateTime(d, t, QTimeZone(-(3 * 3600 + 1800))) << "2026-12-13T09:30:05-03:30";
        QTest::newRow("invalid") << QDateTime() << "";
        // clang-format on
    }

    void timesCarryTheirUtcOffset()
    {
        QFETCH(QDateTime, time);
        QFETCH(QString, text);
        QCOMPARE(Manifest::isoTime(time), text);
        // Compared in whole seconds, since the text no longer holds the milliseconds. The invalid
        // time has no moment to read back.
        if (time.isValid())
            QCOMPARE(QDateTime::fromString(text, Qt::ISODate).toSecsSinceEpoch(), time.toSecsSinceEpoch());
    }

    // Uses the zone of the machine it runs on. Qt's own ISO format leaves the offset out for a
    // local time, so the pattern insists on one.
    void localTimeReadsBackAsTheSameMoment()
    {
        const QDateTime now = QDateTime::currentDateTime();
        const QString text = Manifest::isoTime(now);
        QVERIFY2(
            QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$").match(text).hasMatch(),
            qPrintable(text));
        QCOMPARE(QDateTime::fromString(text, Qt::ISODate).toSecsSinceEpoch(), now.toSecsSinceEpoch());
    }

    void atomicWriteReplacesAndLeavesNothingBehind()
    {
        const QString target = path("a.Mp3.json");
        QString reason;
        // The permission check below depends on the umask, so it is pinned: a file asked for with
        // 0666 becomes 0644. One created as 0600 and renamed into place would fail that check.
        const mode_t oldMask = ::umask(022);
        QVERIFY2(Manifest::writeFileAtomically(target, "first", &reason), qPrintable(reason));
        // The target exists by now, so this call tests replacement, while the one before tested
        // creation.
        QVERIFY2(Manifest::writeFileAtomically(target, "second", &reason), qPrintable(reason));
        ::umask(oldMask);
        // Readable by whoever may read the recording, as any new file of the program.
        QVERIFY(QFileInfo(target).permissions() & QFile::ReadOther);
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("second"));
        // Hidden files are listed as well, so a leftover temporary file with a leading dot would
        // show up.
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"a.Mp3.json"}));

        // The parent folder does not exist, and the write must report that rather than create it.
        QVERIFY(!Manifest::writeFileAtomically(path("missing/b.json"), "x", &reason));
        QCOMPARE(reason, QString("No such file or directory"));
        // /proc takes no new files, even from root. Only the presence of a reason is checked, not
        // its wording.
        QVERIFY(!Manifest::writeFileAtomically("/proc/oer.json", "x", &reason));
        QVERIFY(!reason.isEmpty());
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList({"a.Mp3.json"}));
    }

    void measuresAsSha256sumDoes()
    {
        QByteArray bytes;
        // The 17 extra bytes leave a short last block for any reader that works in power-of-two
        // chunks. The values repeat every 251 bytes, a prime, so such chunks differ from their
        // neighbours and one read twice or skipped changes the digest.
        for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i)
            bytes.append(char(i * 31 % 251));
        writeBytes(path("r.Mp3"), bytes);
        qint64 size = 0;
        QString sha;
        QString reason;
        QVERIFY(Manifest::measure(path("r.Mp3"), &size, &sha, &reason));
        QCOMPARE(size, bytes.size());
        QCOMPARE(sha, sha256sum(path("r.Mp3")));
        QVERIFY(!Manifest::measure(path("none"), &size, &sha, &reason));
        QVERIFY(!reason.isEmpty());
    }

    // Each row pairs what is on disk with whether completion may touch it. Only a manifest that is
    // unfinished, names the recording it lies beside, and whose recording nobody holds locked is
    // completed.
    void completesWhatAKilledProgramLeft_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("fileField");
        QTest::addColumn<int>("bytes"); // of the recording; -1: no recording
        QTest::addColumn<bool>("heldOpen");
        QTest::addColumn<bool>("completed");
        // clang-format off
        QTest::newRow("killed mid-exam") << "recording" << "r.Mp3" << 80000 << false << true;
        QTest::newRow("recording gone") << "recording" << "r.Mp3" << -1 << false << true;
        QTest::newRow("still recording in another program") << "recording" << "r.Mp3" << 80000 << true << false;
        QTest::newRow("already complete") << "complete" << "r.Mp3" << 80000 << false << false;
        QTest::newRow("names another file") << "recording" << "other.Mp3" << 80000 << false << false;
        QTest::newRow("names a file outside") << "recording" << "../r.Mp3" << 80000 << false << false;
        // clang-format on
    }

    void completesWhatAKilledProgramLeft()
    {
        QFETCH(QString, state);
        QFETCH(QString, fileField);
        QFETCH(int, bytes);
        QFETCH(bool, heldOpen);
        QFETCH(bool, completed);
        const QString recording = path("r.Mp3");
        if (bytes >= 0)
            writeBytes(recording, QByteArray(bytes, 'x'));
        // The file named by the "names another file" row really exists, so that refusal cannot
        // come from a missing file.
        writeBytes(path("other.Mp3"), "y");
        RecordingManifest m = started(fileField);
        m.state = state;
        QString reason;
        QVERIFY(Manifest::write(Manifest::pathFor(recording), m, &reason));
        // The raw bytes are kept because an untouched manifest must stay identical, not merely
        // equal as JSON.
        const QByteArray before = [&] {
            QFile f(Manifest::pathFor(recording));
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }();
        int holder = -1;
        if (heldOpen) {
            // This lock plays the other program. flock locks belong to the open file description,
            // so they conflict even between two opens within one process.
            holder = ::open(QFile::encodeName(recording).constData(), O_RDWR);
            QVERIFY(::flock(holder, LOCK_EX | LOCK_NB) == 0);
        }

        QStringList problems;
        const QStringList done = Manifest::completeInterrupted(m_dir.path(), &problems);
        // Closing drops the lock, and doing it before the checks means a failing one cannot leave
        // the descriptor open.
        if (holder >= 0)
            ::close(holder);
        // The returned list holds the paths of the recordings, not of their manifests.
        QCOMPARE(done, completed ? QStringList({recording}) : QStringList());
        const QJsonObject o = readJson(Manifest::pathFor(recording));
        if (!completed) {
            QFile f(Manifest::pathFor(recording));
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), before);
            // A finished or still locked recording is normal and passes silently; a manifest that
            // names a file other than its own is reported as one problem.
            QCOMPARE(problems.size(), fileField == "r.Mp3" ? 0 : 1);
            return;
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        QCOMPARE(o["state"].toString(), "complete");
        QCOMPARE(o["ending"].toString(), "interrupted");
        // With the recording gone, bytes is -1 and the expected size is 0, with an empty digest on
        // the next line.
        QCOMPARE(o["size"].toInteger(), qint64(qMax(bytes, 0)));
        QCOMPARE(o["sha256"].toString(), bytes >= 0 ? sha256sum(recording) : QString());
        // Everything the running program had noted is kept, the interruption added.
        const QJsonArray failures = o["failures"].toArray();
        QCOMPARE(failures.first().toString(), m.failures.first());
        QVERIFY(failures.last().toString().contains("录音没有正常结束"));
        QCOMPARE(o["name"].toString(), "李/明");
        QCOMPARE(o["startTime"].toString(), "2026-12-13T09:30:05+08:00");
        QVERIFY(QDateTime::fromString(o["stopTime"].toString(), Qt::ISODate).isValid());
        if (bytes >= 0) {
            // 80000 bytes at 32 kbit/s hold 20 s.
            QCOMPARE(o["recordedSeconds"].toDouble(), 20.0);
            // The moment the program died is unknown, so the file's last modification stands in
            // for the stop time.
            QCOMPARE(QDateTime::fromString(o["stopTime"].toString(), Qt::ISODate).toSecsSinceEpoch(),
                     QFileInfo(recording).lastModified().toSecsSinceEpoch());
        } else {
            // The missing file is noted between the old failure at index 0 and the interruption at
            // the end.
            QVERIFY(failures.at(1).toString().contains("录音文件不存在"));
        }
    }

    // A killed writer leaves part of its last MP3 frame: the completion cuts
    // the file back to its last whole frame, hashes what is left and names
    // the bytes cut. A file that ends on a whole frame, or whose end is no
    // torn frame, keeps every byte.
    void trimsATornLastFrame_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("kept");
        // MPEG 1 layer III, 32 kbit/s, 44.1 kHz, unpadded: 104 bytes a frame.
        QByteArray frame("\xFF\xFB\x10\xC4", 4);
        // 4 header bytes and 100 of filler make the 104. The filler holds no 0xFF, so no frame
        // header can be mistaken for one inside a frame.
        frame.append(QByteArray(100, '\x55'));
        const QByteArray frames = frame.repeated(50);
        // 50 frames are 5200 bytes; with half a frame more the file has 5252 and must come back to
        // 5200.
        QTest::newRow("torn frame of 52 bytes") << frames + frame.left(52) << qint64(frames.size());
        // Too short even to hold a full header, yet still to be recognised as the start of a
        // frame.
        QTest::newRow("torn header of 2 bytes") << frames + frame.left(2) << qint64(frames.size());
        QTest::newRow("whole frames") << frames << qint64(frames.size());
        // All 7200 bytes stay: the end does not look like a frame that was cut short, so
        // completion must not guess.
        QTest::newRow("not frames at the end") << frames + QByteArray(2000, 'x') << qint64(frames.size() + 2000);
    }

    // Completion has to cut first and measure afterwards. Size and digest are compared with the
    // file as it is now, and verifyManifest at the end would report a difference if they described
    // the longer one.
    void trimsATornLastFrame()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, kept);
        const QString recording = path("r.Mp3");
        writeBytes(recording, bytes);
        QString reason;
        QVERIFY(Manifest::write(Manifest::pathFor(recording), started("r.Mp3"), &reason));
        QStringList problems;
        QCOMPARE(Manifest::completeInterrupted(m_dir.path(), &problems), QStringList({recording}));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        QCOMPARE(QFileInfo(recording).size(), kept);
        const QJsonObject o = readJson(Manifest::pathFor(recording));
        QCOMPARE(o["size"].toInteger(), kept);
        QCOMPARE(o["sha256"].toString(), sha256sum(recording));
        QCOMPARE(o["trimmedBytes"].toInteger(), bytes.size() - kept);
        QCOMPARE(o["fileComplete"].toBool(true), false);
        // All failures are joined and searched, because 50 frames hold only about 1.3 s of the 20
        // s noted, so other entries stand in the list too.
        const QString failures = o["failures"].toVariant().toStringList().join('\n');
        QCOMPARE(failures.contains(QStringLiteral("字节）已截去")), bytes.size() > kept);
        if (bytes.size() > kept)
            QVERIFY2(failures.contains(QStringLiteral("（%1 字节）").arg(bytes.size() - kept)), qPrintable(failures));
        QString said;
        QTextStream out(&said), err(&said);
        QCOMPARE(Verify::verifyManifest(Manifest::pathFor(recording), out, err), Verify::Matches);
    }

    // A killed program loses the sound it still held in memory: at least
    // what it had recorded at its last manifest write beyond what the file
    // holds. The completion records that as a gap at the file's end, after
    // the gaps the program had noted; within the encoder's delay it is none.
    void recordsTheTailAKilledProgramHeld_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("vbr");
        QTest::addColumn<double>("recordedBefore"); // in the manifest the program left
        QTest::addColumn<double>("tailStart");      // -1: no tail gap
        // MPEG 1 layer III, 32 kbit/s, 44.1 kHz, unpadded: 104 bytes, 1152 samples a frame.
        QByteArray frame("\xFF\xFB\x10\xC4", 4);
        frame.append(QByteArray(100, '\x55'));
        // About 0.0261 s a frame: 500 frames last 13.06 s and 766 last 20.01 s. Against 20 s
        // noted, the first leaves 6.94 s lost and the second nothing.
        const double frameSeconds = 1152.0 / 44100;
        // clang-format off
        QTest::newRow("7 s held")            << frame.repeated(500) << false << 20.0 << 500 * frameSeconds;
        // The torn piece is not counted as sound, so the gap starts where it does without it.
        QTest::newRow("held, torn frame")    << frame.repeated(500) + frame.left(52) << false << 20.0 << 500 * frameSeconds;
        QTest::newRow("nothing held")        << frame.repeated(766) << false << 20.0 << -1.0;
        // Only 0.05 s is missing, which the encoder may still hold in normal running, so it is not
        // reported as lost.
        QTest::newRow("encoder delay only")  << frame.repeated(500) << false << 500 * frameSeconds + 0.05 << -1.0;
        // Without frames to count, the length comes from size and bit rate: 52000 * 8 / 32000 = 13
        // s, leaving a gap of 7 s.
        QTest::newRow("no frames, size")     << QByteArray(52000, 'x') << false << 20.0 << 13.0;
        // With a variable bit rate the size says nothing about the length, so no gap is claimed.
        QTest::newRow("no frames, VBR")      << QByteArray(52000, 'x') << true << 20.0 << -1.0;
        QTest::newRow("file ahead of it")    << frame.repeated(766) << false << 10.0 << -1.0;
        // clang-format on
    }

    void recordsTheTailAKilledProgramHeld()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, vbr);
        QFETCH(double, recordedBefore);
        QFETCH(double, tailStart);
        const QString recording = path("r.Mp3");
        writeBytes(recording, bytes);
        RecordingManifest m = started("r.Mp3");
        m.mp3Vbr = vbr;
        m.recordedSeconds = recordedBefore;
        // A gap noted earlier must stay first in the list, with the tail added behind it.
        m.gaps = {{4.0, 1.5, "声音服务器中断"}};
        QString reason;
        QVERIFY(Manifest::write(Manifest::pathFor(recording), m, &reason));
        QStringList problems;
        QCOMPARE(Manifest::completeInterrupted(m_dir.path(), &problems), QStringList({recording}));
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        const QJsonObject o = readJson(Manifest::pathFor(recording));
        const QJsonArray gaps = o["gaps"].toArray();
        QCOMPARE(gaps.first().toObject()["cause"].toString(), "声音服务器中断");
        const QStringList failures = o["failures"].toVariant().toStringList();
        QVERIFY(failures.last().contains("录音没有正常结束"));
        if (tailStart < 0) {
            QCOMPARE(gaps.size(), 1);
            QVERIFY(!failures.join('\n').contains("未写入磁盘"));
            return;
        }
        QCOMPARE(gaps.size(), 2);
        const QJsonObject tail = gaps.last().toObject();
        // Compared with a tolerance, since the start is computed in floating point and passes
        // through JSON text.
        QVERIFY(qAbs(tail["start"].toDouble() - tailStart) < 1e-6);
        QVERIFY(qAbs(tail["length"].toDouble() - (recordedBefore - tailStart)) < 1e-6);
        // The messages give the loss to one decimal: 20 - 13.06 reads "6.9", and 20 - 13 reads
        // "7.0".
        const QString lost = QString::number(recordedBefore - tailStart, 'f', 1);
        QVERIFY2(tail["cause"].toString().contains("至少 " + lost + " 秒"), qPrintable(tail["cause"].toString()));
        // The lost tail is named just before the interruption, which stays the last failure.
        QVERIFY2(failures.at(failures.size() - 2).contains("至少 " + lost + " 秒"), qPrintable(failures.join('\n')));
        QString said;
        QTextStream out(&said), err(&said);
        QCOMPARE(Verify::verifyManifest(Manifest::pathFor(recording), out, err), Verify::Matches);
    }

    // What lies in the folder under a recording's or a manifest's name is
    // read only when it is a plain file: a FIFO would hold the start before
    // the login for ever, a link would lead outside the folder.
    void startUpReadsOnlyPlainFiles_data()
    {
        QTest::addColumn<QString>("recordingKind"); // fifo, link, plain
        QTest::addColumn<QString>("manifestKind");
        // A recording that is no plain file is reported, since its manifest asks for completion; a
        // manifest that is none is passed over silently.
        QTest::addColumn<int>("problems");
        QTest::newRow("recording is a FIFO") << "fifo"
                                             << "plain" << 1;
        QTest::newRow("recording is a link") << "link"
                                             << "plain" << 1;
        QTest::newRow("manifest is a FIFO") << "plain"
                                            << "fifo" << 0;
        QTest::newRow("manifest is a link") << "plain"
                                            << "link" << 0;
    }

    void startUpReadsOnlyPlainFiles()
    {
        QFETCH(QString, recordingKind);
        QFETCH(QString, manifestKind);
        QFETCH(int, problems);
        const QString recording = path("r.Mp3");
        const QString manifest = Manifest::pathFor(recording);
        // This is a subfolder of the scanned folder, so the test also shows that the scan does not
        // descend. Its manifest is a valid unfinished one: following the link would turn its state
        // to "complete", which the check at the end would catch.
        const QString outside = path("outside");
        QVERIFY(QDir().mkpath(outside));
        writeBytes(outside + "/r.Mp3", QByteArray(1000, 'x'));
        QString reason;
        QVERIFY(Manifest::write(outside + "/r.Mp3.json", started("r.Mp3"), &reason));
        // Makes only FIFOs and links; for "plain" it does nothing, and the ordinary file is
        // written after the call.
        const auto make = [&](const QString &kind, const QString &at, const QString &target) {
            if (kind == "fifo")
                QCOMPARE(::mkfifo(QFile::encodeName(at).constData(), 0644), 0);
            else if (kind == "link")
                QVERIFY(QFile::link(target, at));
        };
        make(recordingKind, recording, outside + "/r.Mp3");
        if (recordingKind == "plain")
            writeBytes(recording, QByteArray(1000, 'x'));
        make(manifestKind, manifest, outside + "/r.Mp3.json");
        if (manifestKind == "plain")
            QVERIFY(Manifest::write(manifest, started("r.Mp3"), &reason));

        // A hang is a failure too, not a test that never ends.
        ::alarm(60);
        QStringList found;
        const QStringList done = Manifest::completeInterrupted(m_dir.path(), &found);
        ::alarm(0);
        QCOMPARE(done, QStringList());
        QCOMPARE(found.size(), problems);
        // Nothing outside the folder was touched.
        QCOMPARE(readJson(outside + "/r.Mp3.json")["state"].toString(), "recording");
        QCOMPARE(QFileInfo(outside + "/r.Mp3").size(), 1000);
    }

    // A program killed while it was still writing what a full disk had held
    // back: the recording itself had ended, and its ending stays.
    void finishingKeepsItsEnding()
    {
        const QString recording = path("r.Mp3");
        writeBytes(recording, QByteArray(8000, 'x'));
        RecordingManifest m = started("r.Mp3");
        m.state = "finishing";
        m.ending = Manifest::kTimeUp;
        m.stopTime = QDateTime(QDate(2026, 12, 13), QTime(9, 31, 6), QTimeZone(8 * 3600));
        QString reason;
        QVERIFY(Manifest::write(Manifest::pathFor(recording), m, &reason));
        // The problem list is optional; null is accepted.
        QCOMPARE(Manifest::completeInterrupted(m_dir.path(), nullptr), QStringList({recording}));
        const QJsonObject o = readJson(Manifest::pathFor(recording));
        QCOMPARE(o["state"].toString(), "complete");
        QCOMPARE(o["ending"].toString(), "time-up");
        // The stop time comes from the manifest, unlike an interrupted recording, whose time is
        // taken from the file.
        QCOMPARE(o["stopTime"].toString(), "2026-12-13T09:31:06+08:00");
        QCOMPARE(o["fileComplete"].toBool(true), false);
        const QString last = o["failures"].toArray().last().toString();
        // The note must speak of the unfinished writing, not of a recording that broke off.
        QVERIFY2(last.contains("补写") && !last.contains("意外终止"), qPrintable(last));
    }

    // A manifest that a read-only folder did not take at the stop is held in
    // the state folder; the next start puts it in place of the "recording"
    // one instead of calling the recording interrupted, but only for the
    // same recording at the same path.
    void putsAHeldManifestInPlace_data()
    {
        // Two recordings may share a file name, so the start time tells them apart. The held
        // manifest starts at 09:30:05; one on disk that starts at 10:00:00 belongs to a later
        // recording.
        QTest::addColumn<QString>("onDiskStart"); // the "recording" manifest's start time
        QTest::addColumn<bool>("samePath");
        QTest::addColumn<bool>("putBack");
        QTest::newRow("the same recording") << "09:30:05" << true << true;
        QTest::newRow("another recording of that name") << "10:00:00" << true << false;
        QTest::newRow("held for another folder") << "09:30:05" << false << false;
    }

    void putsAHeldManifestInPlace()
    {
        QFETCH(QString, onDiskStart);
        QFETCH(bool, samePath);
        QFETCH(bool, putBack);
        QTemporaryDir state;
        // Points the state folder at a temporary one, so the test neither reads nor changes the
        // user's own held manifests.
        qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
        const QString recording = path("r.Mp3");
        writeBytes(recording, QByteArray(80000, 'x'));
        RecordingManifest ended = started("r.Mp3");
        ended.state = "complete";
        ended.ending = Manifest::kTimeUp;
        ended.size = 80000;
        ended.sha256 = sha256sum(recording);
        QString reason;
        // The file name is the same in both cases and only the folder differs, so matching by name
        // alone would fail the third row.
        const QString heldFor = samePath ? Manifest::pathFor(recording) : path("elsewhere/r.Mp3.json");
        QVERIFY2(Manifest::holdAside(heldFor, ended.toJson(), &reason), qPrintable(reason));
        RecordingManifest left = started("r.Mp3");
        left.startTime.setTime(QTime::fromString(onDiskStart));
        QVERIFY(Manifest::write(Manifest::pathFor(recording), left, &reason));

        QStringList problems;
        const QStringList interrupted = Manifest::completeInterrupted(m_dir.path(), &problems);
        // Cleared before the checks, so a failing one cannot leave the variable set for later
        // tests.
        qunsetenv("XDG_STATE_HOME");
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join('\n')));
        const QJsonObject o = readJson(Manifest::pathFor(recording));
        QCOMPARE(o["state"].toString(), "complete");
        QCOMPARE(o["ending"].toString(), putBack ? "time-up" : "interrupted");
        QCOMPARE(interrupted, putBack ? QStringList() : QStringList({recording}));
        // Once put in place, the held copy is removed. Otherwise it stays, since it may still
        // belong to a recording elsewhere.
        QCOMPARE(QFileInfo::exists(state.path() + "/oral-exam-recorder/held-manifests/r.Mp3.json"), !putBack);
    }

    void verifyTellsWhetherTheRecordingMatches_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("words");
        // clang-format off
        QTest::newRow("unchanged") << "" << int(Verify::Matches) << "一致：";
        QTest::newRow("one byte changed") << "byte" << int(Verify::Differs) << "不一致：";
        QTest::newRow("one byte cut off") << "cut" << int(Verify::Differs) << "不一致：";
        QTest::newRow("one byte added") << "add" << int(Verify::Differs) << "不一致：";
        // Differs covers a usable manifest whose recording is not confirmed, even when it is
        // missing or unfinished. Unusable is kept for a manifest that cannot be relied on at all.
        QTest::newRow("recording gone") << "remove" << int(Verify::Differs) << "无法读取录音文件";
        QTest::newRow("manifest still recording") << "state" << int(Verify::Differs) << "还没有完成";
        QTest::newRow("manifest names a file outside") << "outside" << int(Verify::Unusable) << "文件名无效";
        QTest::newRow("not JSON") << "garbage" << int(Verify::Unusable) << "不是有效的 JSON";
        QTest::newRow("another schema") << "schema" << int(Verify::Unusable) << "schema";
        QTest::newRow("no manifest") << "nomanifest" << int(Verify::Unusable) << "无法读取录音记录";
        // clang-format on
    }

    void verifyTellsWhetherTheRecordingMatches()
    {
        QFETCH(QString, change);
        QFETCH(int, status);
        QFETCH(QString, words);
        QByteArray bytes(40000, 'a');
        bytes[1234] = 'b';
        const QString recording = path("r.Mp3");
        const QString manifestPath = Manifest::pathFor(recording);
        writeBytes(recording, bytes);
        RecordingManifest m = started("r.Mp3");
        m.state = "complete";
        QString reason;
        // Measured before the change below, so the manifest describes the original bytes. The
        // "byte" row keeps the size, so only the digest can reveal it.
        QVERIFY(Manifest::measure(recording, &m.size, &m.sha256, &reason));
        QJsonObject o = m.toJson();
        if (change == "byte")
            bytes[20000] = 'c';
        else if (change == "cut")
            bytes.chop(1);
        else if (change == "add")
            bytes.append('a');
        else if (change == "state")
            o["state"] = "recording";
        else if (change == "outside")
            o["file"] = "../r.Mp3";
        else if (change == "schema")
            o["schema"] = "something-else";
        writeBytes(recording, bytes);
        if (change == "remove")
            QFile::remove(recording);
        // The manifest is written first and then spoiled or removed; the other way round, this
        // write would undo the damage.
        QVERIFY(Manifest::write(manifestPath, o, &reason));
        if (change == "garbage")
            writeBytes(manifestPath, "{ not json");
        if (change == "nomanifest")
            QFile::remove(manifestPath);

        QString outText, errText;
        QTextStream out(&outText), err(&errText);
        QCOMPARE(int(Verify::verifyManifest(manifestPath, out, err)), status);
        out.flush();
        err.flush();
        // A verdict may go to either stream, so both are searched. The digest of a match, however,
        // must be in the normal output.
        QVERIFY2((outText + errText).contains(words), qPrintable(outText + errText));
        if (status == Verify::Matches)
            QVERIFY(outText.contains(sha256sum(recording)));
    }
};

// Starts a QCoreApplication rather than a GUI one, so the tests run without a display.
QTEST_GUILESS_MAIN(TestManifest)
#include "tst_manifest.moc"
