// The capture process's outbox over a real socket pair, with the recorder's
// end left unread as a held recorder leaves it: what waits is bounded, the
// sound beyond the bound comes over as a gap of its exact length and cause,
// order holds (sound, then the gap, then a reply, then new sound), a
// recorder that has gone is noticed, and the capture process's thread that
// waits for the recorder's requests sleeps while the sound goes the other
// way.

#include "capture/CaptureOutbox.h"
#include "platform/CaptureTimeline.h"

#include <QFile>
#include <QScopeGuard>
#include <QTest>
#include <atomic>
#include <chrono>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Platform;
using namespace Platform::CaptureWire;

namespace {

// 1000 bytes a second: the bound of 2 s is 2000 bytes waiting.
WAVEFORMATEX thousandBytesASecond()
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 1;
    f.nSamplesPerSec = 1000;
    f.nAvgBytesPerSec = 1000;
    f.nBlockAlign = 1;
    f.wBitsPerSample = 8;
    return f;
}

// Byte i of the sound, so that order and position can be checked.
char soundByte(uint64_t i)
{
    return char(i % 251);
}

struct Received
{
    Type type{};
    QByteArray payload;
};

class Pair
{
public:
    Pair()
    {
        int fds[2];
        QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
        outboxEnd = fds[0];
        recorderEnd = fds[1];
        // As little room in the socket as the system allows, so the bound is
        // reached with little sound.
        const int small = 1;
        ::setsockopt(outboxEnd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(recorderEnd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    ~Pair()
    {
        if (outboxEnd >= 0)
            ::close(outboxEnd);
        if (recorderEnd >= 0)
            ::close(recorderEnd);
    }
    int outboxEnd = -1;
    int recorderEnd = -1;
};

// The outbox's sending thread, ended also when a check fails half-way: the
// socket is shut first, so a send blocked on a full socket returns.
class Sender
{
public:
    Sender(CaptureOutbox &outbox, int socket)
        : m_outbox(outbox), m_socket(socket), m_thread([&outbox] { outbox.sendAll(); })
    {
    }
    ~Sender()
    {
        if (!m_ended)
            ::shutdown(m_socket, SHUT_RDWR);
        m_outbox.close();
        m_thread.join();
    }
    // The regular end: what is left goes out first.
    void end()
    {
        m_ended = true;
        m_outbox.close();
        m_thread.join();
        m_thread = std::thread([] {});
    }

private:
    CaptureOutbox &m_outbox;
    int m_socket;
    std::thread m_thread;
    bool m_ended = false;
};

// How often a thread has gone to sleep and been woken since it started.
long voluntarySwitches(pid_t thread)
{
    QFile status(QStringLiteral("/proc/self/task/%1/status").arg(thread));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("voluntary_ctxt_switches:"))
            return line.mid(24).trimmed().toLong();
    return -1;
}

} // namespace

class TestCaptureOutbox : public QObject
{
    Q_OBJECT

private slots:
    void heldRecorderGetsTheSoundUpToTheBoundThenAGapOfTheRest();
    void soundCarriesTheTimeTheServerCapturedIt();
    void recorderThatWentAwayIsNoticed();
    void requestWaiterSleepsWhileSoundIsSent();
};

void TestCaptureOutbox::heldRecorderGetsTheSoundUpToTheBoundThenAGapOfTheRest()
{
    Pair pair;
    std::atomic<bool> gone{false};
    CaptureOutbox outbox(pair.outboxEnd, 2, [&gone] { gone = true; });
    outbox.setFormat(thousandBytesASecond());
    Sender sender(outbox, pair.outboxEnd);

    // The recorder is held: 100 s of sound in reads of 0.2 s, nobody reads.
    uint64_t next = 0;
    auto read = [&](int bytes) {
        QByteArray piece;
        for (int i = 0; i < bytes; ++i)
            piece.append(soundByte(next++));
        outbox.deliver(piece.constData(), size_t(piece.size()));
        outbox.flush(0);
    };
    for (int i = 0; i < 500; ++i)
        read(200);
    const uint64_t heldTotal = next;
    outbox.reply(MMSYSERR_NOERROR, QString());

    // The recorder reads again: sound from the start, in order, then one gap
    // for exactly the rest, then the reply.
    std::vector<Received> got;
    uint64_t data = 0;
    uint64_t silence = 0;
    QString cause;
    bool replied = false;
    while (!replied) {
        Received r;
        QVERIFY(receive(pair.recorderEnd, r.type, r.payload));
        if (r.type == Type::Data) {
            QVERIFY2(silence == 0, "sound after the gap, before the reply");
            const QByteArray sound = r.payload.mid(kDataHeader);
            for (qsizetype i = 0; i < sound.size(); ++i)
                QCOMPARE(sound.at(i), soundByte(data + uint64_t(i)));
            data += uint64_t(sound.size());
        } else if (r.type == Type::Silence) {
            Reader in(r.payload);
            silence += in.u64();
            cause = in.text();
            QVERIFY(in.ok());
        } else {
            QCOMPARE(r.type, Type::Reply);
            replied = true;
        }
    }
    // What waited in the outbox is bounded to 2 s; the socket itself holds
    // a little more.
    QVERIFY2(data >= 2000 && data < 2000 + 64 * 1024, qPrintable(QString::number(data)));
    QCOMPARE(data + silence, heldTotal);
    QCOMPARE(cause, GapCause::programFull());

    // Running again: new sound comes as sound, from where it really is,
    // with the time it was read (on the clock both processes share).
    const auto clockNs = [] {
        return uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    const uint64_t before = clockNs();
    read(200);
    const uint64_t after = clockNs();
    QTest::qWait(20); // taken later than read: the time stays the read's
    Received r;
    QVERIFY(receive(pair.recorderEnd, r.type, r.payload));
    QCOMPARE(r.type, Type::Data);
    QCOMPARE(r.payload.size(), kDataHeader + 200);
    QCOMPARE(r.payload.at(kDataHeader), soundByte(heldTotal));
    Reader stamp(r.payload);
    const uint64_t readNs = stamp.u64();
    QVERIFY2(readNs >= before && readNs <= after,
             qPrintable(QString("%1 not in %2-%3").arg(readNs).arg(before).arg(after)));

    sender.end();
    QVERIFY(!gone);
}

void TestCaptureOutbox::soundCarriesTheTimeTheServerCapturedIt()
{
    // The server told when a read's last sound was captured: its message
    // carries that time, however late it is sent. Sound cut off by a gap
    // before the read ended is stamped when it was read.
    Pair pair;
    CaptureOutbox outbox(pair.outboxEnd, 2, [] {});
    outbox.setFormat(thousandBytesASecond());
    Sender sender(outbox, pair.outboxEnd);
    const auto clockNs = [] {
        return uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    };
    const auto next = [&pair](Type type) {
        Received r;
        if (!receive(pair.recorderEnd, r.type, r.payload) || r.type != type)
            r.payload.clear();
        return r.payload;
    };
    const QByteArray piece(50, 's');
    const uint64_t captured = clockNs() - 80'000'000; // 80 ms before it is read

    outbox.deliver(piece.constData(), size_t(piece.size()));
    outbox.flush(int64_t(captured));
    QByteArray data = next(Type::Data);
    QCOMPARE(data.size(), kDataHeader + 50);
    QCOMPARE(Reader(data).u64(), captured);

    const uint64_t before = clockNs();
    outbox.deliver(piece.constData(), size_t(piece.size()));
    outbox.silence(10, GapCause::hole());
    const uint64_t after = clockNs();
    outbox.deliver(piece.constData(), size_t(piece.size()));
    outbox.flush(int64_t(captured + 50'000'000));
    data = next(Type::Data);
    QCOMPARE(data.size(), kDataHeader + 50);
    const uint64_t cutAt = Reader(data).u64();
    QVERIFY2(cutAt >= before && cutAt <= after, qPrintable(QString::number(cutAt)));
    QCOMPARE(next(Type::Silence).isEmpty(), false);
    data = next(Type::Data);
    QCOMPARE(data.size(), kDataHeader + 50);
    QCOMPARE(Reader(data).u64(), captured + 50'000'000);

    // A later read the server has no time for is stamped when read, not
    // with the time of the one before.
    outbox.deliver(piece.constData(), size_t(piece.size()));
    outbox.silence(10, GapCause::hole());
    data = next(Type::Data);
    QVERIFY(Reader(data).u64() >= after);
    sender.end();
}

void TestCaptureOutbox::recorderThatWentAwayIsNoticed()
{
    Pair pair;
    std::atomic<bool> gone{false};
    CaptureOutbox outbox(pair.outboxEnd, 2, [&gone] { gone = true; });
    outbox.setFormat(thousandBytesASecond());
    Sender sender(outbox, pair.outboxEnd);

    // Sound waits for a held recorder, which then goes away.
    const QByteArray piece(200, 'x');
    for (int i = 0; i < 100; ++i) {
        outbox.deliver(piece.constData(), size_t(piece.size()));
        outbox.flush(0);
    }
    ::close(std::exchange(pair.recorderEnd, -1));
    outbox.deliver(piece.constData(), size_t(piece.size()));
    outbox.flush(0);
    QTRY_VERIFY(gone);
}

void TestCaptureOutbox::requestWaiterSleepsWhileSoundIsSent()
{
    Pair pair;
    CaptureOutbox outbox(pair.outboxEnd, 2, [] {});
    outbox.setFormat(thousandBytesASecond());
    Sender sender(outbox, pair.outboxEnd);

    // The capture process's main thread: waiting for a request on the same
    // socket that carries the sound.
    std::atomic<pid_t> waiter{0};
    Type requestType{};
    QByteArray request;
    bool received = false;
    std::thread requests([&] {
        waiter = ::gettid();
        received = receive(pair.outboxEnd, requestType, request);
    });
    // Also when a check fails half-way: the shut socket ends the wait.
    const auto join = qScopeGuard([&] {
        if (requests.joinable()) {
            ::shutdown(pair.outboxEnd, SHUT_RDWR);
            requests.join();
        }
    });
    QTRY_VERIFY(waiter != 0);
    QTRY_VERIFY(voluntarySwitches(waiter) >= 1); // asleep
    const long before = voluntarySwitches(waiter);

    // A hundred reads of the server, each taken at once by the recorder:
    // each frees room in the socket, which must not wake the waiter.
    const QByteArray piece(100, 's');
    for (int i = 0; i < 100; ++i) {
        outbox.deliver(piece.constData(), size_t(piece.size()));
        outbox.flush(0);
        Type type{};
        QByteArray payload;
        QVERIFY(receive(pair.recorderEnd, type, payload));
        QCOMPARE(type, Type::Data);
        QTest::qWait(1);
    }
    const long wakeups = voluntarySwitches(waiter) - before;

    QVERIFY(send(pair.recorderEnd, Type::Stop, QByteArray()));
    requests.join();
    QVERIFY(received);
    QCOMPARE(requestType, Type::Stop);
    QVERIFY2(wakeups < 10, qPrintable(QStringLiteral("woken %1 times by 100 messages").arg(wakeups)));
}

QTEST_GUILESS_MAIN(TestCaptureOutbox)
#include "tst_capture_outbox.moc"
