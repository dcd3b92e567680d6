#pragma once

// Wave input: the audio-input calls the recorder uses, with their classic
// shapes and result codes, over a replaceable backend (PulseAudio by default,
// a deterministic fake in tests).
//
// Threads: every waveIn* call is made on the GUI thread. A backend may deliver
// captured bytes from its own thread; the device copies them into the queued
// buffers under its mutex and posts MM_WIM_DATA to the callback window.
//
// Nothing that reaches the device is thrown away: bytes that find no free
// buffer wait in the device's backlog (in memory, bounded) and go into the next
// buffers queued. Time in which the source gave no sound is filled with
// silence (a gap) so that the recording keeps its timeline; each gap is noted
// with its place and cause and announced by MM_WIM_GAP.

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Platform {

class MessageWindow;

using MMRESULT = unsigned;
constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;

constexpr uint32_t WHDR_DONE = 0x01;
constexpr uint32_t WHDR_PREPARED = 0x02;
constexpr uint32_t WHDR_INQUEUE = 0x10;

constexpr uint32_t CALLBACK_WINDOW = 0x10000;
constexpr uint32_t WAVE_MAPPED = 0x0004;
constexpr unsigned WAVE_MAPPER = unsigned(-1);

constexpr uint16_t WAVE_FORMAT_PCM = 1;

// The capture format, fields in the classic order.
struct WAVEFORMATEX
{
    uint16_t wFormatTag = WAVE_FORMAT_PCM;
    uint16_t nChannels = 0;
    uint32_t nSamplesPerSec = 0;
    uint32_t nAvgBytesPerSec = 0;
    uint16_t nBlockAlign = 0;
    uint16_t wBitsPerSample = 0;
    uint16_t cbSize = 0;
};

// One capture buffer.
struct WAVEHDR
{
    char *lpData = nullptr;
    uint32_t dwBufferLength = 0;
    uint32_t dwBytesRecorded = 0;
    uintptr_t dwUser = 0;
    uint32_t dwFlags = 0;
    uint32_t dwLoops = 0;
    WAVEHDR *lpNext = nullptr;
    uintptr_t reserved = 0;
};

class WaveInDevice;
using HWAVEIN = WaveInDevice *;

// Posted with WParam = the session number when a gap has ended (sound came
// again, or the device stopped); waveInTakeGaps hands it over.
constexpr unsigned MM_WIM_GAP = 0x83C0;

// A span of the recording filled with silence because no sound came for it.
struct WaveInGap
{
    uint64_t startByte = 0; // bytes of the recording before it
    uint64_t bytes = 0;
    QString cause; // Chinese, for the report
};

// The source a device records from, as the server names it.
struct WaveInSource
{
    QString name;
    QString description;
    bool monitor = false; // the monitor of an output, not a microphone
};

// waveInOpen posts MM_WIM_DATA to callbackWindow with WParam = the device's
// session number (see waveInSession) and LParam = the header's address.
// A device that fails while open (the server went away, the source was
// removed) posts MM_WIM_CLOSE with WParam = the session number; the reason is
// then available from waveInFailure.
MMRESULT waveInOpen(HWAVEIN *phwi, unsigned deviceId, const WAVEFORMATEX *format, MessageWindow *callbackWindow,
                    uintptr_t instance, uint32_t flags);
// Opens the source of that name (empty: the default source, or PULSE_SOURCE).
// The device keeps to that source for its whole life: if it goes away, the
// device waits for it to come back and never records another one.
MMRESULT waveInOpenSource(HWAVEIN *phwi, const QString &sourceName, const WAVEFORMATEX *format,
                          MessageWindow *callbackWindow, uintptr_t instance, uint32_t flags);
MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR *header, unsigned size);
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR *header, unsigned size);
MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR *header, unsigned size);
MMRESULT waveInStart(HWAVEIN hwi);
MMRESULT waveInStop(HWAVEIN hwi);
MMRESULT waveInReset(HWAVEIN hwi);
MMRESULT waveInClose(HWAVEIN hwi);

// Our additions. The session number is unique per open in this process and
// never 0, so a message of a closed session cannot match a newer one.
uintptr_t waveInSession(HWAVEIN hwi);
// Why the device stopped delivering, empty while it is healthy.
QString waveInFailure(HWAVEIN hwi);
// Bytes of sound that found neither a buffer nor room in the backlog (they
// are replaced by silence, and that is a gap too).
uint64_t waveInDroppedBytes(HWAVEIN hwi);
// Bytes waiting in the backlog for a buffer.
uint64_t waveInPendingBytes(HWAVEIN hwi);
// The gaps that have ended since the last call, in recording order.
std::vector<WaveInGap> waveInTakeGaps(HWAVEIN hwi);
// The source the device actually opened.
WaveInSource waveInSource(HWAVEIN hwi);
// Sees, in order, every byte of sound that goes into the queued buffers (not
// the silence that fills a gap: in a gap nothing arrived), on the thread that puts it there (the backend's, or the GUI
// thread's when a queued buffer takes bytes from the backlog) and with the
// device's mutex held, so it must be short and must not call back into the
// device. Level meters read the
// sound the recording gets through it. Null removes it.
using WaveInTap = std::function<void(const void *data, size_t count)>;
MMRESULT waveInSetTap(HWAVEIN hwi, WaveInTap tap);
// Text for a result code, with the backend's reason for the latest failed open.
QString waveInErrorText(MMRESULT result);

// ---- backends -------------------------------------------------------------

// Where a backend puts what it captured. Thread-safe.
class WaveInSink
{
public:
    virtual ~WaveInSink() = default;
    // Copies bytes into the queued buffers in queue order; completes each
    // buffer that becomes full. Bytes with no queued buffer wait in the
    // backlog. Ends an open gap.
    virtual void deliver(const void *data, size_t count) = 0;
    // Puts count bytes of silence (rounded down to whole frames) into the
    // recording here, as a gap with that cause; a gap that continues the one
    // before it (no sound in between, same cause) extends it.
    virtual void silence(size_t count, const QString &cause) = 0;
    // The device has stopped delivering for good.
    virtual void fail(const QString &reason) = 0;
    // The backend has handed over all it had for now (the end of one read
    // from the server); the last of it was captured at capturedNs on
    // CLOCK_MONOTONIC (0: not known, take it as just now). A sink that passes
    // sound on in messages sends here what it gathered; the device needs
    // nothing.
    virtual void flush(int64_t /*capturedNs*/) {}
    // Bytes the queued buffers can still take. For backends that produce on
    // demand; 0 when nothing is queued.
    virtual size_t room() const { return 0; }
};

// One open capture stream of a backend. Every method and the destructor are
// called on the GUI thread, never while the device's mutex is held, so a
// backend may call the sink from inside them. Once the destructor has
// returned, the stream calls its sink no more.
class WaveInStream
{
public:
    virtual ~WaveInStream() = default;
    virtual MMRESULT start() = 0;
    // Stops capturing. Before it returns, what the source has already captured
    // has been delivered to the sink.
    virtual MMRESULT stop() = 0;
    // Stops capturing and discards what was captured and not yet delivered.
    virtual MMRESULT reset() = 0;
    // The sink has room again (a buffer was queued). Backends that produce on
    // demand use it; others ignore it.
    virtual void bufferQueued() {}
    // The source this stream records from.
    virtual WaveInSource source() const { return {}; }
};

class WaveInBackend
{
public:
    virtual ~WaveInBackend() = default;
    // Opens input device deviceId (0 = the default input) with format. On
    // failure returns null and sets result and reason.
    virtual std::unique_ptr<WaveInStream> open(unsigned deviceId, const WAVEFORMATEX &format, WaveInSink &sink,
                                               MMRESULT &result, QString &reason) = 0;
    // Opens the source of that name; an empty name is device 0. Backends
    // without named sources refuse names.
    virtual std::unique_ptr<WaveInStream> openSource(const QString &sourceName, const WAVEFORMATEX &format,
                                                     WaveInSink &sink, MMRESULT &result, QString &reason)
    {
        if (sourceName.isEmpty())
            return open(0, format, sink, result, reason);
        result = MMSYSERR_BADDEVICEID;
        reason = QStringLiteral("No source named %1").arg(sourceName);
        return nullptr;
    }
};

// For backends with only the default input: false, with the result and the
// reason set, for any other device number.
inline bool onlyDefaultDevice(unsigned deviceId, MMRESULT &result, QString &reason)
{
    if (deviceId == 0)
        return true;
    result = MMSYSERR_BADDEVICEID;
    reason = QStringLiteral("Only the default input (device 0) is available");
    return false;
}

// A backend whose inputs are the sound server's sources, found by name:
// device 0 is the default source (an empty name), and no other number is.
class SourceBackend : public WaveInBackend
{
public:
    std::unique_ptr<WaveInStream> open(unsigned deviceId, const WAVEFORMATEX &format, WaveInSink &sink,
                                       MMRESULT &result, QString &reason) final
    {
        if (!onlyDefaultDevice(deviceId, result, reason))
            return nullptr;
        return openSource(QString(), format, sink, result, reason);
    }
    std::unique_ptr<WaveInStream> openSource(const QString &sourceName, const WAVEFORMATEX &format,
                                             WaveInSink &sink, MMRESULT &result, QString &reason) override = 0;
};

// The backend every later waveInOpen uses. Null restores the default. The
// caller keeps ownership; GUI thread only.
void setWaveInBackend(WaveInBackend *backend);
// The default: the backend the program chose at start-up, or with none
// chosen (null) the PulseAudio backend in this process. The caller keeps
// ownership; GUI thread only.
void setDefaultWaveInBackend(WaveInBackend *backend);
WaveInBackend &pulseAudioBackend();

} // namespace Platform
