// The memory and file streams that every output of the recorder goes through.

#include "fixtures/Audio.h"
#include "platform/Errors.h"
#include "platform/Streams.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <memory>
#include <sys/resource.h>

using namespace Platform;

namespace {

QByteArray pattern(int n, int seed = 0)
{
    QByteArray b(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 31 + seed) & 0xFF);
    return b;
}

QByteArray readAll(TStream &s, int64_t from = 0)
{
    s.seek(from);
    QByteArray b(qsizetype(s.size() - from), Qt::Uninitialized);
    const int64_t n = s.read(b.data(), b.size());
    b.resize(qsizetype(n));
    return b;
}

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

} // namespace

class tst_Streams : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }
    std::unique_ptr<TStream> make(const QString &kind, const QString &name)
    {
        if (kind == QLatin1String("memory"))
            return std::make_unique<TMemoryStream>();
        return std::make_unique<TFileStream>(path(name));
    }

private slots:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    // The operations both streams share, on each kind.
    void common_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("memory") << "memory";
        QTest::newRow("file") << "file";
    }

    void common()
    {
        QFETCH(QString, kind);
        auto s = make(kind, QStringLiteral("common.bin"));
        QCOMPARE(s->size(), 0);
        QCOMPARE(s->position(), 0);

        const QByteArray data = pattern(1000);
        QCOMPARE(s->write(data.constData(), data.size()), 1000);
        QCOMPARE(s->size(), 1000);
        QCOMPARE(s->position(), 1000);

        // Reads and writes happen at the position and move it.
        QCOMPARE(s->seek(100), 100);
        char buf[50];
        QCOMPARE(s->read(buf, 50), 50);
        QCOMPARE(QByteArray(buf, 50), data.mid(100, 50));
        QCOMPARE(s->position(), 150);
        QCOMPARE(s->write("XYZ", 3), 3);
        QCOMPARE(s->position(), 153);
        QCOMPARE(s->size(), 1000);

        // A read past the end reports the short count; at the end, none.
        s->seek(990);
        char tail[64];
        QCOMPARE(s->read(tail, 64), 10);
        QCOMPARE(s->position(), 1000);
        QCOMPARE(s->read(tail, 64), 0);

        // Writing beyond the end grows the stream; the gap reads as zeros.
        s->seek(1010);
        QCOMPARE(s->write("AB", 2), 2);
        QCOMPARE(s->size(), 1012);
        QByteArray expected = data;
        expected.replace(150, 3, "XYZ");
        expected += QByteArray(10, '\0') + "AB";
        QCOMPARE(readAll(*s), expected);

        // setSize cuts at the position (as the recorder cuts its batch
        // buffer) and a position beyond the new end comes back to it.
        s->seek(400);
        s->setSize(s->position());
        QCOMPARE(s->size(), 400);
        QCOMPARE(s->position(), 400);
        s->seek(0);
        s->setSize(600);
        QCOMPARE(s->size(), 600);
        QCOMPARE(readAll(*s, 400), QByteArray(200, '\0'));

        // Emptying.
        s->setSize(0);
        QCOMPARE(s->size(), 0);
        QCOMPARE(s->position(), 0);
        QCOMPARE(s->read(buf, 1), 0);

        // Zero and negative counts do nothing.
        QCOMPARE(s->write(data.constData(), 0), 0);
        QCOMPARE(s->write(data.constData(), -5), 0);
        QCOMPARE(s->read(buf, 0), 0);
        QCOMPARE(s->size(), 0);
        QCOMPARE(s->seek(-7), 0);

        QVERIFY(s->flushToDisk());
    }

    void memoryStreamClearAndMemory()
    {
        TMemoryStream m;
        m.write("hello", 5);
        QCOMPARE(QByteArray(m.memory(), 5), QByteArray("hello"));
        m.clear();
        QCOMPARE(m.size(), 0);
        QCOMPARE(m.position(), 0);
    }

    void fileStreamWritesReachTheDisk()
    {
        const QString p = path(QStringLiteral("disk.bin"));
        const QByteArray data = pattern(70000, 3);
        {
            TFileStream f(p);
            QCOMPARE(f.fileName(), p);
            QCOMPARE(f.write(data.constData(), data.size()), data.size());
            QVERIFY(f.flushToDisk());
            QCOMPARE(fileBytes(p), data);
            f.seek(10);
            f.setSize(f.position());
            QCOMPARE(QFileInfo(p).size(), 10);
        }
        QCOMPARE(fileBytes(p), data.left(10));
    }

    void fileStreamEmptiesAnExistingFile()
    {
        const QString p = path(QStringLiteral("existing.bin"));
        {
            QFile f(p);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(pattern(5000));
        }
        TFileStream s(p);
        QCOMPARE(s.size(), 0);
        QCOMPARE(QFileInfo(p).size(), 0);
        s.write("new", 3);
        QCOMPARE(fileBytes(p), QByteArray("new"));
    }

    // Sizes and positions are 64-bit: a sparse file past 4 GiB costs no
    // space.
    void fileStreamBeyondFourGiB()
    {
        const QString p = path(QStringLiteral("big.bin"));
        TFileStream s(p);
        const int64_t big = (int64_t(1) << 32) + 1234;
        s.setSize(big);
        QCOMPARE(s.size(), big);
        QCOMPARE(s.seek(big - 4), big - 4);
        QCOMPARE(s.write("WXYZ", 4), 4);
        QCOMPARE(s.size(), big);
        char back[4];
        s.seek(big - 4);
        QCOMPARE(s.read(back, 4), 4);
        QCOMPARE(QByteArray(back, 4), QByteArray("WXYZ"));
        s.setSize(0);
    }

    // A second opener is refused while the first holds the file, and the
    // refused attempt must not touch what the first one has written.
    void fileStreamIsExclusiveWhileOpen()
    {
        const QString p = path(QStringLiteral("locked.Mp3"));
        const QByteArray data = pattern(4096, 7);
        {
            TFileStream first(p);
            first.write(data.constData(), data.size());
            try {
                TFileStream second(p);
                QFAIL("a second stream opened a file that is held");
            } catch (const Error &e) {
                QCOMPARE(e.message(),
                         QStringLiteral("Cannot create file \"%1\". %2").arg(p, QString::fromLatin1(kHeldByAnotherRecorder)));
            }
            QCOMPARE(first.size(), int64_t(data.size()));
            QCOMPARE(fileBytes(p), data);
        }
        // Released with the stream.
        TFileStream again(p);
        QCOMPARE(again.size(), 0);
    }

    void fileStreamCreationFailure_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<int>("error");
        QTest::newRow("missing folder") << "no/such/folder/x.Mp3" << ENOENT;
        QTest::newRow("a folder of that name") << "." << EISDIR;
    }

    void fileStreamCreationFailure()
    {
        QFETCH(QString, relative);
        QFETCH(int, error);
        const QString p = relative == QLatin1String(".") ? m_dir.path() : path(relative);
        try {
            TFileStream s(p);
            QFAIL("creation succeeded");
        } catch (const Error &e) {
            QCOMPARE(e.message(), QStringLiteral("Cannot create file \"%1\". %2").arg(p, systemReason(error)));
        }
    }

    // A write the file system refuses comes back short with the system's
    // reason, and what was written before stays.
    void fileStreamShortWriteGivesTheReason()
    {
        const QString p = path(QStringLiteral("limited.bin"));
        TFileStream s(p);
        const QByteArray data = pattern(10000, 9);

        struct rlimit old;
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = old;
        limited.rlim_cur = 4096;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const int64_t first = s.write(data.constData(), data.size());
        const int64_t second = s.write(data.constData(), 100);
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);

        QCOMPARE(first, 4096);
        QCOMPARE(second, 0);
        QCOMPARE(s.position(), 4096);
        QCOMPARE(s.lastErrorReason(), systemReason(EFBIG));
        QCOMPARE(fileBytes(p), data.left(4096));
    }

    // The test stream that the full-disk tests use behaves like the file.
    void shortWriteStreamStopsAtItsCapacity()
    {
        ShortWriteStream s(100);
        const QByteArray data = pattern(80, 1);
        QCOMPARE(s.write(data.constData(), 80), 80);
        QCOMPARE(s.write(data.constData(), 80), 20);
        QCOMPARE(s.lastErrorReason(), QStringLiteral("No space left on device"));
        QCOMPARE(s.write(data.constData(), 1), 0);
        QCOMPARE(s.record()->shortWrites, 2);
        // Rewriting bytes that exist needs no space.
        s.seek(4);
        QCOMPARE(s.write("abcd", 4), 4);
        QCOMPARE(s.size(), 100);
        QCOMPARE(readAll(s).mid(4, 4), QByteArray("abcd"));
        auto record = s.record();
        record->failFlush = true;
        QVERIFY(!s.flushToDisk());
        QCOMPARE(s.lastErrorReason(), QStringLiteral("Input/output error"));
    }

    // ---- bytes the file has not taken yet --------------------------------

    // A stream of 40 MPEG-1 layer III frames of 104 bytes (32 kbit/s at
    // 44.1 kHz), each a header and a body that never looks like one, handed
    // over in pieces that cut headers apart. A disk with room for `room`
    // bytes that never frees: the file keeps the whole frames that fit.
    // With a bound, whole frames are left out and the stream goes on at a
    // frame's start once the disk takes bytes again.
    void pendingWritesKeepWholeFrames_data()
    {
        QTest::addColumn<QList<int>>("pieces"); // repeated until the stream is handed over
        QTest::addColumn<int>("room");
        QTest::addColumn<int>("bound"); // 0: the default
        QTest::newRow("one byte at a time") << QList<int>{1} << 1000 << 0;
        QTest::newRow("headers cut in two, three and one") << QList<int>{2, 105, 3, 51, 1} << 2100 << 0;
        QTest::newRow("whole frames") << QList<int>{104} << 1040 << 0;
        QTest::newRow("large pieces") << QList<int>{999} << 4000 << 0;
        QTest::newRow("bound of five frames, freed later") << QList<int>{77} << 520 << 5 * 104;
        QTest::newRow("bound of a frame and a half, freed later") << QList<int>{50} << 1000 << 156;
    }

    void pendingWritesKeepWholeFrames()
    {
        QFETCH(QList<int>, pieces);
        QFETCH(int, room);
        QFETCH(int, bound);
        constexpr int kFrame = 104;
        constexpr int kFrames = 40;
        QByteArray stream;
        for (int i = 0; i < kFrames; ++i) {
            stream += QByteArray::fromHex("fffb1000");
            stream += QByteArray(kFrame - 4, char(i + 1));
        }
        TPendingWrites::setBound(bound);
        TPendingWrites pending = TPendingWrites::mp3();
        TPendingWrites::setBound(0);
        ShortWriteStream out(room);

        // Handed over in pieces; the disk frees half-way when there is a
        // bound, so that the writer resumes.
        int at = 0;
        for (int i = 0; at < stream.size(); ++i) {
            const int n = std::min<int>(pieces[i % pieces.size()], int(stream.size()) - at);
            pending.append(stream.constData() + at, n);
            pending.drain(out);
            at += n;
            if (bound && at >= stream.size() / 2)
                out.setCapacity(int64_t(1) << 30);
        }
        if (!bound) {
            QVERIFY(!pending.drain(out));
            const double lost = pending.abandon(out);
            const int kept = room / kFrame * kFrame;
            QCOMPARE(out.record()->bytes.size(), kept);
            QVERIFY(out.record()->bytes == stream.left(kept));
            QCOMPARE(lost, (kFrames - kept / kFrame) * 1152.0 / 44100);
            QCOMPARE(pending.droppedSeconds(), 0.0);
            return;
        }
        QVERIFY(pending.drain(out));
        const QByteArray kept = out.record()->bytes;
        // Whole frames, in order, with a run of them left out.
        QCOMPARE(kept.size() % kFrame, 0);
        int previous = 0;
        int missing = 0;
        for (int i = 0; i < kept.size() / kFrame; ++i) {
            QCOMPARE(kept.mid(i * kFrame, 4), QByteArray::fromHex("fffb1000"));
            const int number = uint8_t(kept[i * kFrame + 4]);
            QCOMPARE(kept.mid(i * kFrame + 4, kFrame - 4), QByteArray(kFrame - 4, char(number)));
            QVERIFY(number > previous);
            missing += number - previous - 1;
            previous = number;
        }
        missing += kFrames - previous;
        QVERIFY(missing > 0);
        QCOMPARE(pending.droppedSeconds(), missing * 1152.0 / 44100);
        QVERIFY(pending.mostPending() <= bound);
    }
};

QTEST_MAIN(tst_Streams)
#include "tst_streams.moc"
