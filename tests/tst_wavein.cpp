// The wave-input device over the fake backend: buffer queue order, what stop
// and reset hand back, the backlog, gaps of silence, header state rules, device loss,
// sessions, and refused opens.

#include "fixtures/Audio.h"
#include "fixtures/FakeWaveIn.h"
#include "platform/MessageWindow.h"
#include "platform/WaveIn.h"

#include <QCoreApplication>
#include <QTest>
#include <algorithm>
#include <vector>

using namespace Platform;

namespace {

// Drives the waveIn functions over a FakeWaveInBackend, whose produce calls supply the captured
// bytes, and checks the headers, messages and result codes that come back. A typical test creates
// the fake first, opens a device on the window of an Inbox, queues a set of Buffers, starts,
// produces a number of bytes and takes the messages. Header fields can be read straight after
// produce, but messages are seen only once the Inbox has pumped them. A device closes only when
// its queue is empty, so tests that leave buffers queued reset it first. The last tests check the
// fake itself.
WAVEFORMATEX pcm(uint32_t rate, uint16_t channels, uint16_t bits)
{
    return pcmFormat(rate, channels, bits);
}

// The hidden window of a test: remembers every message in arrival order.
struct Inbox
{
    // Declared before window, so that it exists before the handler can run and is destroyed after
    // the window is.
    std::vector<TMessage> messages;
    // The handler holds this object's address, so an Inbox has to stay where it was built and is
    // passed by reference.
    MessageWindow window{[this](TMessage &m) { messages.push_back(m); }};

    // The tests run no event loop of their own, so posted messages reach the handler when this is
    // called.
    void pump()
    {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    std::vector<TMessage> take()
    {
        pump();
        // Hands over the list and leaves an empty one, so that the next call returns just what
        // arrived in between.
        return std::exchange(messages, {});
    }
};

// Capture buffers with their headers; the headers never move.
struct Buffers
{
    // Both vectors get their final size here. Growing either one later could move the headers or
    // the sample memory while the device still holds pointers to them.
    Buffers(int count, uint32_t bytes) : data(size_t(count), std::vector<char>(bytes)), headers(size_t(count))
    {
        for (int i = 0; i < count; ++i) {
            headers[size_t(i)].lpData = data[size_t(i)].data();
            headers[size_t(i)].dwBufferLength = bytes;
        }
    }
    WAVEHDR *operator[](int i) { return &headers[size_t(i)]; }
    // MM_WIM_DATA carries the header's address in LParam, so this value can be compared with a
    // message directly.
    intptr_t address(int i) { return reinterpret_cast<intptr_t>(&headers[size_t(i)]); }
    // The order matters: adding a header that is not prepared gives WAVERR_UNPREPARED.
    static bool queue(HWAVEIN hwi, WAVEHDR *h)
    {
        return waveInPrepareHeader(hwi, h, sizeof *h) == MMSYSERR_NOERROR &&
               waveInAddBuffer(hwi, h, sizeof *h) == MMSYSERR_NOERROR;
    }
    // Queues by index, which is therefore the order of filling. At the first failure it stops and
    // leaves the earlier buffers queued.
    bool queueAll(HWAVEIN hwi)
    {
        for (WAVEHDR &h : headers) {
            if (waveInPrepareHeader(hwi, &h, sizeof h) != MMSYSERR_NOERROR ||
                waveInAddBuffer(hwi, &h, sizeof h) != MMSYSERR_NOERROR)
                return false;
        }
        return true;
    }

    std::vector<std::vector<char>> data;
    std::vector<WAVEHDR> headers;
};

// 16-bit stereo at 8000 Hz: a 1000-byte buffer holds 250 frames.
const WAVEFORMATEX kFormat = pcm(8000, 2, 16);

// Samples are interleaved with the low byte first. Frame 2, channel 1 of a stereo buffer is sample
// 5, so bytes 10 and 11. The uint8_t casts keep a negative char from spreading its sign over the
// other byte.
int16_t sample16(const std::vector<char> &bytes, size_t frame, int channel, int channels)
{
    const size_t i = (frame * size_t(channels) + size_t(channel)) * 2;
    return int16_t(uint16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)));
}

} // namespace

class TestWaveIn : public QObject
{
    Q_OBJECT

private:
    // A failed open is logged and gives null. The check is left to the caller because QVERIFY
    // returns only from the function it stands in, and the test has to end there.
    HWAVEIN open(Inbox &inbox, const WAVEFORMATEX &format = kFormat)
    {
        HWAVEIN hwi = nullptr;
        const MMRESULT r = waveInOpen(&hwi, WAVE_MAPPER, &format, &inbox.window, 0, CALLBACK_WINDOW | WAVE_MAPPED);
        if (r != MMSYSERR_NOERROR)
            qWarning("waveInOpen: %s", qPrintable(waveInErrorText(r)));
        return hwi;
    }

private slots:
    void fullBuffersArriveInQueueOrderWithTheSession()
    {
        FakeWaveInBackend fake;
        fake.setSignal(700, 0.8);
        Inbox inbox;
        HWAVEIN hwi = open(inbox);
        QVERIFY(hwi);
        // Identifies this opening of the device; its messages carry the number in WParam.
        const uintptr_t session = waveInSession(hwi);
        QVERIFY(session != 0);
        Buffers b(3, 1000);
        QVERIFY(b.queueAll(hwi));
        QCOMPARE(b[0]->dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
        QCOMPARE(waveInStart(hwi), MMSYSERR_NOERROR);

        // Fills buffers 0 and 1. The remaining 500 bytes go into buffer 2, which stays queued and
        // sends no message until it is full or handed back.
        fake.produce(2500);
        const auto got = inbox.take();
        QCOMPARE(got.size(), size_t(2));
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(got[size_t(i)].Msg, MM_WIM_DATA);
            QCOMPARE(got[size_t(i)].WParam, session);
            QCOMPARE(got[size_t(i)].LParam, b.address(i));
            QCOMPARE(b[i]->dwBytesRecorded, 1000u);
            // Handing back swaps INQUEUE for DONE. PREPARED stays, so the header could be queued
            // again as it is.
            QCOMPARE(b[i]->dwFlags, WHDR_PREPARED | WHDR_DONE);
        }
        QCOMPARE(b[2]->dwBytesRecorded, 500u);
        QCOMPARE(b[2]->dwFlags, WHDR_PREPARED | WHDR_INQUEUE);

        // The bytes run on from one buffer into the next without a gap.
        int64_t frame = 0;
        // A 16-bit stereo frame has 4 bytes, so 250, 250 and 125 frames are compared. The frame
        // count runs on through the buffers, so a byte lost or doubled at a border would show in
        // what follows.
        for (int i = 0; i < 3; ++i) {
            for (size_t f = 0; f < b[i]->dwBytesRecorded / 4u; ++f, ++frame) {
                QCOMPARE(int(sample16(b.data[size_t(i)], f, 0, 2)), fake.sampleAt(frame, 0));
                QCOMPARE(int(sample16(b.data[size_t(i)], f, 1, 2)), fake.sampleAt(frame, 1));
            }
        }
        // Buffer 2 is still queued, and close is refused until reset has handed it back.
        QCOMPARE(waveInReset(hwi), MMSYSERR_NOERROR);
        QCOMPARE(waveInClose(hwi), MMSYSERR_NOERROR);
    }

    void stopReturnsThePartialBufferAndStartResumes()
    {
        FakeWaveInBackend fake;
        Inbox inbox;
        HWAVEIN hwi = open(inbox);
        QVERIFY(hwi);
        Buffers b(3, 1000);
        QVERIFY(b.queueAll(hwi));
        QCOMPARE(waveInStart(hwi), MMSYSERR_NOERROR);
        // Buffer 0 is filled and announced, and 500 bytes go into buffer 1.
        fake.produce(1500);
        QCOMPARE(inbox.take().size(), size_t(1));

        // Stop hands back the buffer being filled if it holds bytes. The empty buffer 2 behind it
        // keeps its place in the queue for the next start.
        QCOMPARE(waveInStop(hwi), MMSYSERR_NOERROR);
        QCOMPARE(fake.stops(), 1);
        auto got = inbox.take();
        QCOMPARE(got.size(), size_t(1));
        QCOMPARE(got[0].LParam, b.address(1));
        QCOMPARE(b[1]->dwBytesRecorded, 500u);
        QCOMPARE(b[1]->dwFlags, WHDR_PREPARED | WHDR_DONE);
        QCOMPARE(b[2]->dwBytesRecorded, 0u);
        QCOMPARE(b[2]->dwFlags, WHDR_PREPARED | WHDR_INQUEUE);

        // A second stop finds an empty head buffer: nothing to hand back.
        QCOMPARE(waveInStop(hwi), MMSYSERR_NOERROR);
        QVERIFY(inbox.take().empty());
        // The device is stopped, so the queued buffer takes none of these bytes.
        fake.produce(400);
        QCOMPARE(b[2]->dwBytesRecorded, 0u);

        QCOMPARE(waveInStart(hwi), MMSYSERR_NOERROR);
        QCOMPARE(fake.starts(), 2);
        // Fills buffer 2 exactly. That empties the queue, which is why close succeeds without a
        // reset.
        fake.produce(1000);
        got = inbox.take();
        QCOMPARE(got.size(), size_t(1));
        QCOMPARE(got[0].LParam, b.address(2));
        QCOMPARE(b[2]->dwBytesRecorded, 1000u);
        QCOMPARE(waveInClose(hwi), MMSYSERR_NOERROR);
        QCOMPARE(fake.closes(), 1);
    }

    void resetReturnsEveryQueuedBufferInOrder()
    {
        FakeWaveInBackend fake;
        Inbox inbox;
        HWAVEIN hwi = open(inbox);
        QVERIFY(hwi);
        Buffers b(4, 1000);
        QVERIFY(b.queueAll(hwi));
        QCOMPARE(waveInStart(hwi), MMSYSERR_NOERROR);
        // Fills buffer 0 and puts 300 bytes into buffer 1; buffers 2 and 3 stay empty.
        fake.produce(1300);
        QCOMPARE(inbox.take().size(), size_t(1));

        // Unlike stop, reset also hands back the empty buffers, each marked done with a count of
        // 0.
        QCOMPARE(waveInReset(hwi), MMSYSERR_NOERROR);
        QCOMPARE(fake.resets(), 1);
        const auto got = inbox.take();
        QCOMPARE(got.size(), size_t(3));
        const uint32_t expected[] = {300, 0, 0};
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(got[size_t(i)].Msg, MM_WIM_DATA);
            QCOMPARE(got[size_t(i)].LParam, b.address(i + 1));
            QCOMPARE(b[i + 1]->dwBytesRecorded, expected[i]);
            QCOMPARE(b[i + 1]->dwFlags, WHDR_PREPARED | WHDR_DONE);
            // Works because the header has left the queue; for a queued one this gives
            // WAVERR_STILLPLAYING.
            QCOMPARE(waveInUnprepareHeader(hwi, b[i + 1], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        }
        QCOMPARE(waveInClose(hwi), MMSYSERR_NOERROR);
    }

    void bytesWithNoBufferQueuedWaitForTheNextBuffers()
    {
        FakeWaveInBackend fake;
        fake.setSignal(500);
        Inbox inbox;
        HWAVEIN hwi = open(inbox);
        QVERIFY(hwi);
        std::vector<char> tapped;
        // Appends in the order of the calls, so tapped becomes a record of the sound put into
        // buffers, even after a buffer has been filled again.
        waveInSetTap(hwi, [&](const void *data, size_t count) {
            tapped.insert(tapped.end(), static_cast<const char *>(data), static_cast<const char *>(data) + count);
        });
        QCOMPARE(waveInStart(hwi), MMSYSERR_NOERROR);
        // The device runs without a buffer. The bytes are kept as pending and do not count as
        // dropped.
        fake.produce(400);
        QCOMPARE(waveInDroppedBytes(hwi), uint64_t(0));
        QCOMPARE(waveInPendingBytes(hwi), uint64_t(400));
        QVERIFY(tapped.empty()); // the tap sees bytes as they go into a buffer

        Buffers b(2, 1000);
        QVERIFY(b.queueAll(hwi)); // the first takes the 400 waiting
        // With the 400 that waited this makes 3000 bytes: buffers 0 and 1 take 2000 and the last
        // 1000 wait.
        fake.produce(2600);
        QCOMPARE(inbox.take().size(), size_t(2));
        QCOMPARE(waveInPendingBytes(hwi), uint64_t(1000));
        QCOMPARE(waveInStop(hwi), MMSYSERR_NOERROR);
        QVERIFY(inbox.take().empty()); // full buffers only; the rest still waits
        // Queued again, a buffer takes the backlog before anything new.
        QCOMPARE(waveInUnprepareHeader(hwi, b[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        // The add itself copies the 1000 waiting bytes, so the buffer is full and announced with
        // no further produce, although the device is stopped.
        QVERIFY(Buffers::queue(hwi, b[0]));
        QCOMPARE(inbox.take().size(), size_t(1));
        QCOMPARE(waveInPendingBytes(hwi), uint64_t(0));
        QCOMPARE(waveInDroppedBytes(hwi), uint64_t(0));

        // Every byte produced arrived once, in order: buffer 0, 1, then 0 again.
        std::vector<char> all(b.data[0].begin(), b.data[0].end());
        // The 400 bytes that arrived before any buffer are included, because they passed the tap
        // when buffer 0 took them.
        QCOMPARE(int64_t(tapped.size()), int64_t(3000));
        // Buffer 0 was filled twice and now holds bytes 2000 to 2999. At 4 bytes a frame these
        // begin at frame 500, while buffer 1 begins at frame 250.
        for (size_t frame = 0; frame < 250; ++frame)
            QCOMPARE(int(sample16(b.data[0], frame, 0, 2)), fake.sampleAt(int64_t(500 + frame), 0));
        for (size_t frame = 0; frame < 250; ++frame)
            QCOMPARE(int(sample16(b.data[1], frame, 1, 2)), fake.sampleAt(int64_t(250 + frame), 1));
        // The last third of the tap must match the second filling of buffer 0.
        QCOMPARE(QByteArray(tapped.data() + 2000, 1000), QByteArray(b.data[0].data(), 1000));
        QCOMPARE(waveInReset(hwi), MMSYSERR_NOERROR);
        inbox.take();
        QCOMPARE(waveInClose(hwi), MMSYSERR_NOERROR);
    }

    void aFullBacklogKeepsTheTimeAsAGap()
    {
        // 8-bit mono at 8000 Hz: the backlog's two minutes are 960000 bytes.
        FakeWaveInBackend fake;
        Inbox inbox;
        const WAVEFORMATEX format = pcm(8000, 1, 8);
        HWAVEIN hwi = open(inbox, format);
        QVERIFY(hwi);
        QCOMPARE(waveInStart(hwi), MMSYSERR_NOERROR);
        // No buffer is ever queued in this test, so everything goes to the backlog: 960000 bytes
        // fit and 40000 are dropped.
        fake.produce(1'000'000);
        QCOMPARE(waveInDroppedBytes(hwi), uint64_t(40'000));
        QCOMPARE(waveInPendingBytes(hwi), uint64_t(1'000'000)); // the lost part as silence
        fake.produce(8'000); // still no room: the same gap goes on
        QCOMPARE(waveInDroppedBytes(hwi), uint64_t(48'000));
        // A gap is listed once it has ended, and this one could still grow.
        QVERIFY(waveInTakeGaps(hwi).empty());
        // Ends the gap. It starts at byte 960000, where the room ran out, and covers 40000 + 8000
        // bytes.
        QCOMPARE(waveInReset(hwi), MMSYSERR_NOERROR);
        const std::vector<WaveInGap> gaps = waveInTakeGaps(hwi);
        QCOMPARE(gaps.size(), size_t(1));
        QCOMPARE(gaps[0].startByte, uint64_t(960'000));
        QCOMPARE(gaps[0].bytes, uint64_t(48'000));
        QCOMPARE(gaps[0].cause, GapCause::programFull());
        const std::vector<TMessage> messages = inbox.take();
        // With no buffer to hand back, the gap's own message is the only one.
        QCOMPARE(messages.size(), size_t(1));
        QCOMPARE(messages[0].Msg, MM_WIM_GAP);
        QCOMPARE(messages[0].WParam, waveInSession(hwi));
        // What still waited when the device was reset had nowhere to go.
        QCOMPARE(waveInDroppedBytes(hwi), uint64_t(48'000 + 960'000));
        QCOMPARE(waveInClose(hwi), MMSYSERR_NOERROR);
    }

    void silenceGoesThroughTheBuffersNotTheTap()
    {
        FakeWaveInBackend fake;
        fake.setSignal(500);
        Inbox inbox;
        HWAVEIN hwi = open(inbox);
        QVERIFY(hwi);
        size_t tapped = 0;
        waveInSetTap(hwi, [&](const void *, size_t count) { tapped += count; });
        Buffers b(3, 1000);
        // Buffer 1 is the one the hole will fall into. It starts with other bytes because a fresh
        // vector already holds zeros, and the check for silence would pass even if nothing had
        // been written.
        std::fill(b.data[1].begin(), b.data[1].end(), char(0x55));
        QVERIFY(b.queueAll(hwi));
        QCOMPARE(waveInStart(hwi), MMSYSERR_NOERROR);
        // Sound, hole and sound are 1000 bytes each, so each part fills exactly one buffer.
        fake.produce(1000);
        fake.hole(250.0 / 8000); // 250 frames: 1000 bytes
        fake.produce(1000);
        QCOMPARE(inbox.take().size(), size_t(4)); // three buffers and the gap's end
        QCOMPARE(b.data[1], std::vector<char>(1000, 0));
        // The tap saw the sound on both sides of the hole, not its filling.
        QCOMPARE(tapped, size_t(2000));
        const std::vector<WaveInGap> gaps = waveInTakeGaps(hwi);
        QCOMPARE(gaps.size(), size_t(1));
        // Positions count bytes of the stream: the gap starts after the first 1000 and is as long
        // as the silence put in.
        QCOMPARE(gaps[0].startByte, uint64_t(1000));
        QCOMPARE(gaps[0].bytes, uint64_t(1000));
        QCOMPARE(gaps[0].cause, GapCause::hole());
        // After the hole the sound sits at its own time: frames 500 on.
        QCOMPARE(int(sample16(b.data[2], 0, 0, 2)), fake.sampleAt(500, 0));
        // The last of the buffer's 250 frames: 500 + 249 = 749. The hole's 250 frames count as
        // time that has passed.
        QCOMPARE(int(sample16(b.data[2], 249, 0, 2)), fake.sampleAt(749, 0));
        QCOMPARE(waveInReset(hwi), MMSYSERR_NOERROR);
        QCOMPARE(waveInClose(hwi), MMSYSERR_NOERROR);
    }

    void headerStateRules()
    {
        FakeWaveInBackend fake;
        Inbox inbox;
        HWAVEIN hwi = open(inbox);
        QVERIFY(hwi);
        Buffers b(2, 1000);
        constexpr unsigned size = sizeof(WAVEHDR);

        QCOMPARE(waveInAddBuffer(hwi, b[0], size), WAVERR_UNPREPARED);
        QCOMPARE(waveInPrepareHeader(hwi, b[0], size), MMSYSERR_NOERROR);
        QCOMPARE(b[0]->dwFlags, WHDR_PREPARED);
        // The size passed must cover the whole WAVEHDR; one byte less is refused, and so is a null
        // header.
        QCOMPARE(waveInPrepareHeader(hwi, b[0], size - 1), MMSYSERR_INVALPARAM);
        QCOMPARE(waveInPrepareHeader(hwi, nullptr, size), MMSYSERR_INVALPARAM);

        // Gives the header the look of one that has been filled before. Adding it must clear the
        // count and DONE, so that a returned buffer can be queued again without a new prepare.
        b[0]->dwBytesRecorded = 77;
        b[0]->dwFlags |= WHDR_DONE;
        QCOMPARE(waveInAddBuffer(hwi, b[0], size), MMSYSERR_NOERROR);
        QCOMPARE(b[0]->dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
        QCOMPARE(b[0]->dwBytesRecorded, 0u);
        // Queued once only: a second add would make the device fill it twice.
        QCOMPARE(waveInAddBuffer(hwi, b[0], size), WAVERR_STILLPLAYING);
        QCOMPARE(waveInUnprepareHeader(hwi, b[0], size), WAVERR_STILLPLAYING);
        QCOMPARE(b[0]->dwFlags, WHDR_PREPARED | WHDR_INQUEUE);

        // Prepare accepts a header without sample memory; it is the add that refuses it.
        b[1]->lpData = nullptr;
        QCOMPARE(waveInPrepareHeader(hwi, b[1], size), MMSYSERR_NOERROR);
        QCOMPARE(waveInAddBuffer(hwi, b[1], size), MMSYSERR_INVALPARAM);

        // Takes buffer 0 out of the queue, without which the unprepare below would be refused
        // again.
        QCOMPARE(waveInReset(hwi), MMSYSERR_NOERROR);
        QCOMPARE(waveInUnprepareHeader(hwi, b[0], size), MMSYSERR_NOERROR);
        // Unprepare removes PREPARED and leaves the DONE that reset has set.
        QCOMPARE(b[0]->dwFlags, WHDR_DONE);
        QCOMPARE(waveInClose(hwi), MMSYSERR_NOERROR);
    }

    void closeWithQueuedBuffersIsRefused()
    {
        FakeWaveInBackend fake;
        Inbox inbox;
        HWAVEIN hwi = open(inbox);
        QVERIFY(hwi);
        Buffers b(2, 1000);
        QVERIFY(b.queueAll(hwi));
        QCOMPARE(waveInStart(hwi), MMSYSERR_NOERROR);
        // Both buffers are still queued. The refusal must change nothing, so that capture goes on
        // and the buffers can still be handed back.
        QCOMPARE(waveInClose(hwi), WAVERR_STILLPLAYING);
        // Still open and working.
        QVERIFY(fake.isOpen());
        fake.produce(1000);
        QCOMPARE(inbox.take().size(), size_t(1));

        // Buffer 1 is still queued. Reset empties the queue, and the same close call then
        // succeeds.
        QCOMPARE(waveInReset(hwi), MMSYSERR_NOERROR);
        QCOMPARE(waveInClose(hwi), MMSYSERR_NOERROR);
        QVERIFY(!fake.isOpen());
        // The refused attempt did not reach the backend, or this would be 2.
        QCOMPARE(fake.closes(), 1);
    }

    void invalidHandlesAreRefusedEverywhere_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("null") << 0;
        QTest::newRow("closed") << 1;
        QTest::newRow("never opened") << 2;
    }

    void invalidHandlesAreRefusedEverywhere()
    {
        QFETCH(int, kind);
        FakeWaveInBackend fake;
        Inbox inbox;
        HWAVEIN hwi = nullptr;
        // Readable memory at an address that no open has returned, aligned as an object might be.
        // A handle is refused here for being unknown, not for being null.
        alignas(64) static char notADevice[256];
        if (kind == 1) {
            hwi = open(inbox);
            QVERIFY(hwi);
            // Close does not clear the caller's variable, so the calls below get the handle of a
            // device that is gone.
            QCOMPARE(waveInClose(hwi), MMSYSERR_NOERROR);
        } else if (kind == 2) {
            hwi = reinterpret_cast<HWAVEIN>(notADevice);
        }
        Buffers b(1, 1000);
        QCOMPARE(waveInPrepareHeader(hwi, b[0], sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
        QCOMPARE(waveInAddBuffer(hwi, b[0], sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
        QCOMPARE(waveInUnprepareHeader(hwi, b[0], sizeof(WAVEHDR)), MMSYSERR_INVALHANDLE);
        QCOMPARE(waveInStart(hwi), MMSYSERR_INVALHANDLE);
        QCOMPARE(waveInStop(hwi), MMSYSERR_INVALHANDLE);
        QCOMPARE(waveInReset(hwi), MMSYSERR_INVALHANDLE);
        QCOMPARE(waveInClose(hwi), MMSYSERR_INVALHANDLE);
        // Functions that return no result code answer an invalid handle with 0 or an empty text.
        QCOMPARE(waveInSession(hwi), uintptr_t(0));
        QCOMPARE(waveInDroppedBytes(hwi), uint64_t(0));
        QVERIFY(waveInFailure(hwi).isEmpty());
        // For the closed handle the one close is the valid call above; the refused call adds
        // nothing.
        QCOMPARE(fake.closes(), kind == 1 ? 1 : 0);
    }

    void deviceLossIsAnnouncedOnceAndTheDeviceStaysUsable()
    {
        FakeWaveInBackend fake;
        Inbox inbox;
        HWAVEIN hwi = open(inbox);
        QVERIFY(hwi);
        const uintptr_t session = waveInSession(hwi);
        Buffers b(3, 1000);
        QVERIFY(b.queueAll(hwi));
        QCOMPARE(waveInStart(hwi), MMSYSERR_NOERROR);
        // Fills buffer 0 and leaves 300 bytes in buffer 1 for the loss to interrupt.
        fake.produce(1300);
        QVERIFY(waveInFailure(hwi).isEmpty());

        fake.loseDevice(QStringLiteral("Connection terminated"));
        // A second report changes nothing: one MM_WIM_CLOSE is sent, and the first reason is the
        // one kept.
        fake.loseDevice(QStringLiteral("Entity killed"));
        auto got = inbox.take();
        QCOMPARE(got.size(), size_t(2));
        QCOMPARE(got[0].Msg, MM_WIM_DATA);
        QCOMPARE(got[1].Msg, MM_WIM_CLOSE);
        QCOMPARE(got[1].WParam, session);
        QCOMPARE(waveInFailure(hwi), QStringLiteral("Connection terminated"));
        // The loss itself hands no buffer back. The partly filled one stays in the queue with its
        // 300 bytes until stop returns it.
        QCOMPARE(b[1]->dwBytesRecorded, 300u);
        QCOMPARE(b[1]->dwFlags, WHDR_PREPARED | WHDR_INQUEUE);

        // Nothing more arrives, and a lost device cannot be resumed.
        fake.produce(1000);
        QCOMPARE(b[1]->dwBytesRecorded, 300u);
        QVERIFY(waveInStart(hwi) != MMSYSERR_NOERROR);
        // The refused start was not passed on to the backend.
        QCOMPARE(fake.starts(), 1);

        // Stop, reset and close still do their part without the backend.
        QCOMPARE(waveInStop(hwi), MMSYSERR_NOERROR);
        got = inbox.take();
        QCOMPARE(got.size(), size_t(1));
        QCOMPARE(got[0].LParam, b.address(1));
        QCOMPARE(b[1]->dwBytesRecorded, 300u);
        // Stop has already returned buffer 1, so the empty buffer 2 is all that is left to hand
        // back.
        QCOMPARE(waveInReset(hwi), MMSYSERR_NOERROR);
        got = inbox.take();
        QCOMPARE(got.size(), size_t(1));
        QCOMPARE(got[0].LParam, b.address(2));
        QCOMPARE(waveInClose(hwi), MMSYSERR_NOERROR);
        QCOMPARE(fake.closes(), 1);
        QVERIFY(inbox.take().empty());
    }

    void messagesOfAClosedSessionAreTellable()
    {
        FakeWaveInBackend fake;
        Inbox inbox;
        HWAVEIN first = open(inbox);
        QVERIFY(first);
        // Has to be read before the close, since a closed handle gives 0.
        const uintptr_t oldSession = waveInSession(first);
        Buffers b(2, 1000);
        QVERIFY(b.queueAll(first));
        QCOMPARE(waveInStart(first), MMSYSERR_NOERROR);
        // Leaves buffer 0 partly filled. Reset then posts both buffers, and the two messages are
        // still waiting when the device closes.
        fake.produce(600);
        QCOMPARE(waveInReset(first), MMSYSERR_NOERROR);
        QCOMPARE(waveInClose(first), MMSYSERR_NOERROR);

        // Reopened before the old session's messages were handled.
        HWAVEIN second = open(inbox);
        QVERIFY(second);
        const uintptr_t newSession = waveInSession(second);
        QVERIFY(newSession != 0);
        // The number has to differ because the handle cannot tell sessions apart: a new device may
        // get the memory address of the old one.
        QVERIFY(newSession != oldSession);
        Buffers c(1, 1000);
        QVERIFY(c.queueAll(second));
        QCOMPARE(waveInStart(second), MMSYSERR_NOERROR);
        fake.produce(1000);

        // Messages keep their order over the reopening: two from the old reset, then the full
        // buffer of the new session.
        const auto got = inbox.take();
        QCOMPARE(got.size(), size_t(3));
        QCOMPARE(got[0].WParam, oldSession);
        QCOMPARE(got[1].WParam, oldSession);
        QCOMPARE(got[2].WParam, newSession);
        QCOMPARE(got[2].LParam, c.address(0));
        QCOMPARE(waveInClose(second), MMSYSERR_NOERROR);
    }

    void failedOpenGivesTheBackendsResultAndReason_data()
    {
        QTest::addColumn<unsigned>("result");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("text");
        QTest::newRow("no server") << MMSYSERR_NODRIVER << "Connection refused"
                                   << "No driver: Connection refused";
        QTest::newRow("no source") << MMSYSERR_BADDEVICEID << "No such entity"
                                   << "Bad device ID: No such entity";
        // An empty reason leaves the general text by itself, without the colon.
        QTest::newRow("no reason") << MMSYSERR_ERROR << ""
                                   << "Unspecified error";
    }

    void failedOpenGivesTheBackendsResultAndReason()
    {
        QFETCH(unsigned, result);
        QFETCH(QString, reason);
        QFETCH(QString, text);
        FakeWaveInBackend fake;
        Inbox inbox;
        fake.failNextOpen(result, reason);
        // Starts as something other than null, so that the null expected below must have been
        // written by the failed open.
        HWAVEIN hwi = reinterpret_cast<HWAVEIN>(&inbox);
        QCOMPARE(waveInOpen(&hwi, 0, &kFormat, &inbox.window, 0, CALLBACK_WINDOW), result);
        QCOMPARE(hwi, nullptr);
        QCOMPARE(waveInErrorText(result), text);
        // The reason belongs to that failure, not to other results.
        QCOMPARE(waveInErrorText(WAVERR_STILLPLAYING), QStringLiteral("Buffers are still queued"));
        // A failed open is not counted.
        QCOMPARE(fake.opens(), 0);

        // The failure was set for one open, so this one goes through.
        hwi = open(inbox);
        QVERIFY(hwi);
        QCOMPARE(waveInClose(hwi), MMSYSERR_NOERROR);
    }

    void badFormatsAreRefused_data()
    {
        QTest::addColumn<int>("field");
        QTest::addColumn<int>("value");
        // field: 0 tag, 1 channels, 2 bits, 3 rate, 4 block align, 5 bytes per second
        QTest::newRow("float tag") << 0 << 3;
        QTest::newRow("no channels") << 1 << 0;
        QTest::newRow("three channels") << 1 << 3;
        QTest::newRow("12 bits") << 2 << 12;
        QTest::newRow("24 bits") << 2 << 24;
        QTest::newRow("rate 0") << 3 << 0;
        // A 16-bit stereo frame takes 4 bytes, so 2 contradicts the other fields.
        QTest::newRow("block align") << 4 << 2;
        // 44100 frames of 4 bytes make 176400 bytes per second; 44100 would be right for one byte
        // a frame.
        QTest::newRow("bytes per second") << 5 << 44100;
    }

    void badFormatsAreRefused()
    {
        QFETCH(int, field);
        QFETCH(int, value);
        FakeWaveInBackend fake;
        Inbox inbox;
        // The base is a valid format, and a row changes one property of it.
        WAVEFORMATEX f = pcm(44100, 2, 16);
        switch (field) {
        case 0:
            f.wFormatTag = uint16_t(value);
            break;
        case 1:
            f.nChannels = uint16_t(value);
            break;
        case 2:
            f.wBitsPerSample = uint16_t(value);
            break;
        case 3:
            f.nSamplesPerSec = uint32_t(value);
            // Zero frames per second also means zero bytes per second. Setting both keeps the two
            // fields in agreement, so the rate itself is what has to be refused.
            f.nAvgBytesPerSec = 0;
            break;
        case 4:
            f.nBlockAlign = uint16_t(value);
            break;
        case 5:
            f.nAvgBytesPerSec = uint32_t(value);
            break;
        }
        HWAVEIN hwi = nullptr;
        QCOMPARE(waveInOpen(&hwi, 0, &f, &inbox.window, 0, CALLBACK_WINDOW), WAVERR_BADFORMAT);
        QCOMPARE(hwi, nullptr);
        // The format is checked before the backend is asked to open.
        QCOMPARE(fake.opens(), 0);
        QVERIFY(waveInErrorText(WAVERR_BADFORMAT).startsWith(QStringLiteral("Unsupported wave format: ")));
    }

    void openParametersAreChecked()
    {
        FakeWaveInBackend fake;
        Inbox inbox;
        HWAVEIN hwi = nullptr;
        // These calls have one unacceptable argument each: no place for the handle, no format, no
        // window, no CALLBACK_WINDOW flag and an unknown device number.
        QCOMPARE(waveInOpen(nullptr, 0, &kFormat, &inbox.window, 0, CALLBACK_WINDOW), MMSYSERR_INVALPARAM);
        QCOMPARE(waveInOpen(&hwi, 0, nullptr, &inbox.window, 0, CALLBACK_WINDOW), MMSYSERR_INVALPARAM);
        QCOMPARE(waveInOpen(&hwi, 0, &kFormat, nullptr, 0, CALLBACK_WINDOW), MMSYSERR_INVALPARAM);
        QCOMPARE(waveInOpen(&hwi, 0, &kFormat, &inbox.window, 0, WAVE_MAPPED), MMSYSERR_INVALPARAM);
        QCOMPARE(waveInOpen(&hwi, 1, &kFormat, &inbox.window, 0, CALLBACK_WINDOW), MMSYSERR_BADDEVICEID);
        QCOMPARE(hwi, nullptr);
        QCOMPARE(fake.opens(), 0);

        // Device 0 and the mapper are both accepted, and the format reaches the backend.
        for (unsigned id : {0u, WAVE_MAPPER}) {
            QCOMPARE(waveInOpen(&hwi, id, &kFormat, &inbox.window, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
            QVERIFY(hwi);
            QCOMPARE(fake.lastFormat().nSamplesPerSec, kFormat.nSamplesPerSec);
            QCOMPARE(waveInClose(hwi), MMSYSERR_NOERROR);
        }
    }

    // ---- the fake itself, which other suites and the benchmarks rely on ----

    void fakeSignalMatchesTheOpenFormat_data()
    {
        QTest::addColumn<int>("bits");
        QTest::addColumn<int>("channels");
        QTest::newRow("8-bit mono") << 8 << 1;
        QTest::newRow("8-bit stereo") << 8 << 2;
        QTest::newRow("16-bit mono") << 16 << 1;
        QTest::newRow("16-bit stereo") << 16 << 2;
    }

    void fakeSignalMatchesTheOpenFormat()
    {
        QFETCH(int, bits);
        QFETCH(int, channels);
        FakeWaveInBackend fake;
        fake.setSignal(1000, 0.25);
        Inbox inbox;
        const WAVEFORMATEX f = pcm(8000, uint16_t(channels), uint16_t(bits));
        HWAVEIN hwi = open(inbox, f);
        QVERIFY(hwi);
        // Has room for a whole second. The half second and the extra frame below stay in it, so
        // the buffer is read while still queued.
        Buffers b(1, f.nAvgBytesPerSec);
        QVERIFY(b.queueAll(hwi));
        QCOMPARE(waveInStart(hwi), MMSYSERR_NOERROR);
        fake.produceSeconds(0.5);
        QCOMPARE(int64_t(b[0]->dwBytesRecorded), int64_t(f.nAvgBytesPerSec / 2));
        // A partial frame is never produced.
        fake.produce(2 * f.nBlockAlign - 1);
        QCOMPARE(int64_t(b[0]->dwBytesRecorded), int64_t(f.nAvgBytesPerSec / 2 + f.nBlockAlign));
        QCOMPARE(fake.bytesProduced(), int64_t(b[0]->dwBytesRecorded));

        int peak = 0;
        const auto *bytes = reinterpret_cast<const uint8_t *>(b.data[0].data());
        // Half a second at 8000 Hz is 4000 frames, and the request above added one.
        for (int64_t frame = 0; frame < 4001; ++frame) {
            for (int c = 0; c < channels; ++c) {
                const int got =
                    bits == 8 ? bytes[frame * channels + c] : int(sample16(b.data[0], size_t(frame), c, channels));
                QCOMPARE(got, fake.sampleAt(frame, c));
                // 8-bit samples are unsigned around 128, so their size is measured from there;
                // 16-bit samples are signed around 0.
                peak = std::max(peak, bits == 8 ? std::abs(got - 128) : std::abs(got));
            }
        }
        // The amplitude is a fraction of full scale.
        const int full = bits == 8 ? 127 : 32767;
        // A quarter of full scale is 31 for 8 bits and 8191 for 16 bits in integer division. One
        // step either way allows for rounding.
        QVERIFY(qAbs(peak - full / 4) <= 1);
        QCOMPARE(waveInReset(hwi), MMSYSERR_NOERROR);
        QCOMPARE(waveInClose(hwi), MMSYSERR_NOERROR);
    }

    void fakeSignalRunsOnAcrossReopens()
    {
        FakeWaveInBackend fake;
        Inbox inbox;
        for (int round = 0; round < 2; ++round) {
            HWAVEIN hwi = open(inbox);
            QVERIFY(hwi);
            Buffers b(1, 1000);
            QVERIFY(b.queueAll(hwi));
            QCOMPARE(waveInStart(hwi), MMSYSERR_NOERROR);
            fake.produce(1000);
            // The second round starts at frame 250, where the first one ended. The position
            // belongs to the fake, not to the opened device, so sampleAt counts from the fake's
            // first frame.
            QCOMPARE(int(sample16(b.data[0], 0, 0, 2)), fake.sampleAt(round * 250, 0));
            // The 1000 bytes filled the only buffer, so nothing is queued and no reset is needed.
            QCOMPARE(waveInClose(hwi), MMSYSERR_NOERROR);
        }
        QCOMPARE(fake.opens(), 2);
        QCOMPARE(fake.closes(), 2);
        QCOMPARE(fake.bytesProduced(), int64_t(2000));
    }

    void fakeAutoFillFillsQueuedBuffersUpToItsLimit()
    {
        FakeWaveInBackend fake;
        // The limit counts bytes over all buffers: two full ones and half of a third.
        fake.setAutoFill(true, 2500);
        Inbox inbox;
        HWAVEIN hwi = open(inbox);
        QVERIFY(hwi);
        Buffers b(2, 1000);
        QVERIFY(b.queueAll(hwi));
        // Not before the start.
        QCOMPARE(fake.bytesProduced(), int64_t(0));
        // Starting fills both queued buffers at once, 2000 of the 2500 bytes, with no call to
        // produce.
        QCOMPARE(waveInStart(hwi), MMSYSERR_NOERROR);
        QCOMPARE(inbox.take().size(), size_t(2));

        // Each buffer queued again is filled at once, until the limit.
        QCOMPARE(waveInAddBuffer(hwi, b[0], sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        // Just 500 bytes are left below the limit. The buffer stays half full in the queue, so no
        // message comes and a reset is needed before the close.
        QCOMPARE(b[0]->dwBytesRecorded, 500u);
        QCOMPARE(fake.bytesProduced(), int64_t(2500));
        QVERIFY(inbox.take().empty());
        QCOMPARE(waveInReset(hwi), MMSYSERR_NOERROR);
        QCOMPARE(waveInClose(hwi), MMSYSERR_NOERROR);
    }
};

// Inbox needs a QCoreApplication to deliver posted messages, but no display is used.
QTEST_GUILESS_MAIN(TestWaveIn)
#include "tst_wavein.moc"
