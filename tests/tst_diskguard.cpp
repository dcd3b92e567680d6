// The disk-space guard: what an exam needs before its start (twice the
// recording, for its copy at the fixed path, plus 64 MiB), what the rest of
// a running exam needs, the output rate of each recorder setting, and the
// free space the file system reports.

#include "station/DiskGuard.h"
#include "fixtures/ExamSettings.h"
#include "recorder/AudioRecord.h"

#include "platform/Streams.h"

#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <sys/mount.h>

class TestDiskGuard : public QObject
{
    Q_OBJECT

private slots:
    void startNeedsTwiceTheRecordingAndAMargin_data()
    {
        QTest::addColumn<int>("kbps");
        QTest::addColumn<int>("minutes");
        QTest::addColumn<qint64>("free");
        QTest::addColumn<qint64>("needed");
        QTest::addColumn<bool>("starts");
        const qint64 MiB = 1024 * 1024;
        // clang-format off
        QTest::newRow("60 min at 32 kbit/s, 80 MiB free") << 32 << 60 << 80 * MiB << qint64(95908864) << false;
        QTest::newRow("1 min at 32 kbit/s, 80 MiB free") << 32 << 1 << 80 * MiB << qint64(67588864) << true;
        QTest::newRow("exactly enough") << 32 << 60 << qint64(95908864) << qint64(95908864) << true;
        QTest::newRow("one byte short") << 32 << 60 << qint64(95908863) << qint64(95908864) << false;
        QTest::newRow("3 h at 320 kbit/s, 1 GiB free") << 320 << 180 << 1024 * MiB << qint64(931108864) << true;
        QTest::newRow("3 h at 320 kbit/s, 800 MiB free") << 320 << 180 << 800 * MiB << qint64(931108864) << false;
        QTest::newRow("the longest exam, no overflow") << 32 << 35791394 << qint64(1) << qint64(17179936228864) << false;
        QTest::newRow("nothing free") << 32 << 1 << qint64(0) << qint64(67588864) << false;
        // clang-format on
    }

    void startNeedsTwiceTheRecordingAndAMargin()
    {
        QFETCH(int, kbps);
        QFETCH(int, minutes);
        QFETCH(qint64, free);
        QFETCH(qint64, needed);
        QFETCH(bool, starts);
        const qint64 n = DiskGuard::neededToStart(kbps * 125, qint64(minutes) * 60);
        QCOMPARE(n, needed);
        QCOMPARE(free >= n, starts);
        // The box says both figures.
        const QString text = DiskGuard::startRefusal(minutes, n, free, "/srv/exam");
        QVERIFY(text.contains(DiskGuard::megabytes(n)) && text.contains(DiskGuard::megabytes(free)));
        QVERIFY(text.contains("/srv/exam") && text.contains(QString::number(minutes)));
    }

    void restOfTheExamAndItsCopy_data()
    {
        QTest::addColumn<int>("remaining");
        QTest::addColumn<int>("planned");
        QTest::addColumn<qint64>("needed");
        // clang-format off
        QTest::newRow("at the start") << 3600 << 3600 << qint64(28800000);
        QTest::newRow("half-way") << 1800 << 3600 << qint64(21600000);
        QTest::newRow("at the end: the copy alone") << 0 << 3600 << qint64(14400000);
        QTest::newRow("past the end") << -5 << 60 << qint64(240000);
        // clang-format on
    }

    void restOfTheExamAndItsCopy()
    {
        QFETCH(int, remaining);
        QFETCH(int, planned);
        QFETCH(qint64, needed);
        QCOMPARE(DiskGuard::neededToFinish(4000, remaining, planned), needed);
    }

    void outputRateOfTheRecorderSettings_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("vbr");
        QTest::addColumn<qint64>("bytesPerSecond");
        // clang-format off
        QTest::newRow("exam: MP3 at 32 kbit/s") << int(Mp3FileStream) << false << qint64(4000);
        QTest::newRow("VBR: its maximum, 320 kbit/s") << int(Mp3FileStream) << true << qint64(40000);
        QTest::newRow("MP3 memory stream") << int(Mp3MemoryStream) << false << qint64(4000);
        QTest::newRow("WAV: the capture rate") << int(WAVFileStream) << false << qint64(176400);
        // clang-format on
    }

    void outputRateOfTheRecorderSettings()
    {
        QFETCH(int, kind);
        QFETCH(bool, vbr);
        QFETCH(qint64, bytesPerSecond);
        TAudioRecord recorder;
        applyExamSettings(recorder);
        recorder.setOutType(TOutType(kind));
        recorder.setMp3EnableVBR(vbr ? kTrue : kFalse);
        QCOMPARE(DiskGuard::outputBytesPerSecond(recorder), bytesPerSecond);
    }

    void freeSpaceAsTheFileSystemReportsIt()
    {
        QTemporaryDir dir;
        QString reason;
        const qint64 free = DiskGuard::freeBytes(dir.path(), &reason);
        QVERIFY2(free > 0, qPrintable(reason));
        // df, in 1-byte blocks, sees the same within what others wrote meanwhile.
        QProcess df;
        df.start("df", {"-B1", "--output=avail", dir.path()});
        QVERIFY(df.waitForFinished());
        const qint64 dfFree = df.readAllStandardOutput().split('\n').value(1).trimmed().toLongLong();
        QVERIFY2(qAbs(dfFree - free) < 64 * 1024 * 1024, qPrintable(QString("%1 vs df %2").arg(free).arg(dfFree)));

        QCOMPARE(DiskGuard::freeBytes(dir.path() + "/missing", &reason), qint64(-1));
        QCOMPARE(reason, QString("No such file or directory"));
    }

    // A recording file takes its bytes twice while it is written (the file
    // and its private copy), so the minutes the free space holds are counted
    // at twice the rate: measured on a file system of the test's own, with
    // the program's file stream writing six-second batches of 32 kbit/s MP3.
    void minutesHeldCountTheFileTwice()
    {
        QCOMPARE(DiskGuard::minutesHeld(480000, 4000), 1.0);
        QCOMPARE(DiskGuard::minutesHeld(-1, 4000), -1.0);
        QCOMPARE(DiskGuard::minutesHeld(480000, 0), -1.0);

        QTemporaryDir dir;
        const QByteArray path = QFile::encodeName(dir.path());
        if (::mount("tmpfs", path.constData(), "tmpfs", 0, "size=8m") != 0)
            QSKIP("a file system of the test's own needs root");
        const auto unmount = qScopeGuard([&] { ::umount2(path.constData(), MNT_DETACH); });
        constexpr qint64 kRate = 4000;
        const qint64 before = DiskGuard::freeBytes(dir.path());
        const QByteArray batch(int(6 * kRate), 'x');
        qint64 written = 0;
        {
            Platform::TFileStream file(dir.path() + "/recording.Mp3");
            for (int i = 0; i < 40; ++i) // four minutes
                written += file.write(batch.constData(), batch.size());
            QCOMPARE(written, qint64(40 * batch.size()));
            const qint64 used = before - DiskGuard::freeBytes(dir.path());
            // What the disk held for one minute of it, against the guard's minutes.
            const double heldMinutes = double(before) / (double(used) / (double(written) / kRate / 60.0));
            const double guardMinutes = DiskGuard::minutesHeld(before, kRate);
            QVERIFY2(qAbs(heldMinutes - guardMinutes) <= 0.05 * heldMinutes,
                     qPrintable(QString("%1 bytes written took %2; the disk holds %3 min, the guard says %4 min")
                                    .arg(written)
                                    .arg(used)
                                    .arg(heldMinutes)
                                    .arg(guardMinutes)));
        }
    }
};

QTEST_GUILESS_MAIN(TestDiskGuard)
#include "tst_diskguard.moc"
