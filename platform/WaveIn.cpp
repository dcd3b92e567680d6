/*
 * Offers the waveIn calls over device objects whose raw pointers serve as handles. An open checks
 * its arguments, makes a device, has the chosen backend open a stream that feeds it, and then
 * enters the device in a set of live ones; later calls look their handle up in that set before
 * they use it. The set, the backend pointers and the last refused open are shared without a lock,
 * so these calls must stay on one thread.
 */
#include "platform/WaveIn.h"

#include "platform/WaveInDevice.h"

#include <atomic>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace Platform {

namespace {

WaveInBackend *g_backend = nullptr;
WaveInBackend *g_defaultBackend = nullptr;
// Incremented before use, so the first session is 1 and 0 stays free to mean no device.
std::atomic<uintptr_t> g_lastSession{0};

// Handles are raw pointers handed to callers; only those we gave out and not
// yet closed are accepted.
std::unordered_set<WaveInDevice *> &liveDevices()
{
    static std::unordered_set<WaveInDevice *> devices;
    return devices;
}

// The pointer is compared but not followed, so a handle that has left the set can be asked about
// without touching freed memory.
WaveInDevice *device(HWAVEIN hwi)
{
    return hwi && liveDevices().count(hwi) ? hwi : nullptr;
}

// What the latest refused open returned, kept for waveInErrorText. The next refusal overwrites it.
struct FailedOpen
{
    MMRESULT result = MMSYSERR_NOERROR;
    QString reason;
};
FailedOpen g_lastFailedOpen;

MMRESULT refuseOpen(MMRESULT result, const QString &reason)
{
    g_lastFailedOpen = {result, reason};
    return result;
}

// Returns the first problem found, or an empty string for a usable format. The order matters: once
// channels and bits have passed, the block alignment computed from them is 1, 2 or 4.
QString formatProblem(const WAVEFORMATEX &f)
{
    if (f.wFormatTag != WAVE_FORMAT_PCM)
        return QStringLiteral("Format tag %1 is not PCM").arg(f.wFormatTag);
    if (f.nChannels != 1 && f.nChannels != 2)
        return QStringLiteral("%1 channels; 1 or 2 are supported").arg(f.nChannels);
    if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16)
        return QStringLiteral("%1 bits per sample; 8 or 16 are supported").arg(f.wBitsPerSample);
    if (f.nSamplesPerSec == 0)
        return QStringLiteral("Sample rate 0");
    // 16-bit stereo gives 2 * 16 / 8 = 4 bytes a frame, so at 44100 Hz the average must be 176400
    // bytes per second.
    const unsigned blockAlign = f.nChannels * f.wBitsPerSample / 8u;
    if (f.nBlockAlign != blockAlign)
        return QStringLiteral("Block alignment %1, expected %2").arg(f.nBlockAlign).arg(blockAlign);
    // Multiplied in 64 bits because a large rate could wrap: 0x40000000 * 4 would be 0 in 32 bits
    // and match an average of 0.
    if (uint64_t(f.nAvgBytesPerSec) != uint64_t(f.nSamplesPerSec) * blockAlign)
        return QStringLiteral("Average bytes per second %1, expected %2")
            .arg(f.nAvgBytesPerSec)
            .arg(uint64_t(f.nSamplesPerSec) * blockAlign);
    return {};
}

// A size above the structure's own is accepted; a smaller one means the caller's header may lack
// fields used here.
bool headerUsable(const WAVEHDR *header, unsigned size)
{
    return header && size >= sizeof(WAVEHDR);
}

} // namespace

void setWaveInBackend(WaveInBackend *backend)
{
    g_backend = backend;
}

void setDefaultWaveInBackend(WaveInBackend *backend)
{
    g_defaultBackend = backend;
}

namespace {

MMRESULT openDevice(HWAVEIN *phwi, unsigned deviceId, const QString &sourceName, const WAVEFORMATEX *format,
                    MessageWindow *callbackWindow, uint32_t flags)
{
    if (!phwi)
        return refuseOpen(MMSYSERR_INVALPARAM, QStringLiteral("No place for the handle"));
    *phwi = nullptr;
    // The caller's handle is null by now and is filled in at the very end, so a refusal from here
    // on leaves it null.
    if (!format)
        return refuseOpen(MMSYSERR_INVALPARAM, QStringLiteral("No format"));
    if (!(flags & CALLBACK_WINDOW) || !callbackWindow)
        return refuseOpen(MMSYSERR_INVALPARAM, QStringLiteral("Only window notification is supported"));
    if (const QString problem = formatProblem(*format); !problem.isEmpty())
        return refuseOpen(WAVERR_BADFORMAT, problem);

    // WAVE_MAPPER, the largest unsigned value, becomes device 0, the default input. Other numbers
    // go to the backend unchanged, which decides whether they exist.
    const unsigned id = deviceId == WAVE_MAPPER ? 0 : deviceId;
    // The device must exist before the stream, which gets it as its sink. If the backend fails,
    // the unique_ptr frees it and its session number is used up, so numbers may skip.
    auto dev = std::make_unique<WaveInDevice>(++g_lastSession, callbackWindow, *format);
    MMRESULT result = MMSYSERR_NOERROR;
    QString reason;
    // A backend set by setWaveInBackend wins over the default one, and PulseAudio serves when both
    // are null. The choice is made per open, so a later change does not move devices already open.
    WaveInBackend &backend = g_backend ? *g_backend : g_defaultBackend ? *g_defaultBackend : pulseAudioBackend();
    std::unique_ptr<WaveInStream> stream = sourceName.isEmpty()
                                               ? backend.open(id, *format, *dev, result, reason)
                                               : backend.openSource(sourceName, *format, *dev, result, reason);
    // A backend that returns null but leaves the result at no error is reported as MMSYSERR_ERROR,
    // so the caller never sees success with a null handle.
    if (!stream)
        return refuseOpen(result == MMSYSERR_NOERROR ? MMSYSERR_ERROR : result, reason);
    dev->setStream(std::move(stream));
    // Inserted while the unique_ptr still owns the device, so it is freed if the insertion throws.
    // After the release, waveInClose is what deletes it.
    liveDevices().insert(dev.get());
    *phwi = dev.release();
    return MMSYSERR_NOERROR;
}

} // namespace

MMRESULT waveInOpen(HWAVEIN *phwi, unsigned deviceId, const WAVEFORMATEX *format, MessageWindow *callbackWindow,
                    uintptr_t /*instance*/, uint32_t flags)
{
    return openDevice(phwi, deviceId, QString(), format, callbackWindow, flags);
}

MMRESULT waveInOpenSource(HWAVEIN *phwi, const QString &sourceName, const WAVEFORMATEX *format,
                          MessageWindow *callbackWindow, uintptr_t /*instance*/, uint32_t flags)
{
    // The device number 0 counts when sourceName is empty; the call then equals waveInOpen on
    // device 0.
    return openDevice(phwi, 0, sourceName, format, callbackWindow, flags);
}

// The three header calls check the handle and the header the same way.
template <typename Op> MMRESULT withHeader(HWAVEIN hwi, WAVEHDR *header, unsigned size, Op op)
{
    WaveInDevice *dev = device(hwi);
    if (!dev)
        return MMSYSERR_INVALHANDLE;
    if (!headerUsable(header, size))
        return MMSYSERR_INVALPARAM;
    // Runs with a live device and a non-null header, so the operations passed in need not check
    // either again. A bad handle is reported ahead of a bad header.
    return op(*dev, header);
}

MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR *header, unsigned size)
{
    return withHeader(hwi, header, size, [](WaveInDevice &dev, WAVEHDR *h) { return dev.prepare(h); });
}

MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR *header, unsigned size)
{
    return withHeader(hwi, header, size, [](WaveInDevice &dev, WAVEHDR *h) { return dev.unprepare(h); });
}

MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR *header, unsigned size)
{
    return withHeader(hwi, header, size, [](WaveInDevice &dev, WAVEHDR *h) { return dev.add(h); });
}

MMRESULT waveInStart(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->start() : MMSYSERR_INVALHANDLE;
}

MMRESULT waveInStop(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->stop() : MMSYSERR_INVALHANDLE;
}

MMRESULT waveInReset(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->reset() : MMSYSERR_INVALHANDLE;
}

MMRESULT waveInClose(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    if (!dev)
        return MMSYSERR_INVALHANDLE;
    // Refused before anything is changed, so the handle stays valid and the close can be tried
    // again once no buffers are queued.
    if (dev->hasQueuedBuffers())
        return WAVERR_STILLPLAYING;
    // Out of the set first, so the handle is refused from here on. The stream is closed before the
    // delete because the device is its sink and must outlive its last call.
    liveDevices().erase(dev);
    dev->closeStream();
    delete dev;
    return MMSYSERR_NOERROR;
}

// An unknown handle gives 0, which matches no session number in a posted message.
uintptr_t waveInSession(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->session() : 0;
}

// An unknown handle also gives an empty string, so empty alone does not prove that a device is
// open and healthy.
QString waveInFailure(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->failure() : QString();
}

uint64_t waveInDroppedBytes(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->dropped() : 0;
}

uint64_t waveInPendingBytes(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->pending() : 0;
}

std::vector<WaveInGap> waveInTakeGaps(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->takeGaps() : std::vector<WaveInGap>{};
}

WaveInSource waveInSource(HWAVEIN hwi)
{
    WaveInDevice *dev = device(hwi);
    return dev ? dev->source() : WaveInSource{};
}

MMRESULT waveInSetTap(HWAVEIN hwi, WaveInTap tap)
{
    WaveInDevice *dev = device(hwi);
    if (!dev)
        return MMSYSERR_INVALHANDLE;
    dev->setTap(std::move(tap));
    return MMSYSERR_NOERROR;
}

// A code with no case here keeps its number, as in "Unknown error 99". After an open refused for
// format tag 3, WAVERR_BADFORMAT reads "Unsupported wave format: Format tag 3 is not PCM".
QString waveInErrorText(MMRESULT result)
{
    QString text;
    switch (result) {
    case MMSYSERR_NOERROR:
        text = QStringLiteral("No error");
        break;
    case MMSYSERR_ERROR:
        text = QStringLiteral("Unspecified error");
        break;
    case MMSYSERR_BADDEVICEID:
        text = QStringLiteral("Bad device ID");
        break;
    case MMSYSERR_NOTENABLED:
        text = QStringLiteral("Driver failed to enable");
        break;
    case MMSYSERR_ALLOCATED:
        text = QStringLiteral("Device already allocated");
        break;
    case MMSYSERR_INVALHANDLE:
        text = QStringLiteral("Invalid device handle");
        break;
    case MMSYSERR_NODRIVER:
        text = QStringLiteral("No driver");
        break;
    case MMSYSERR_NOMEM:
        text = QStringLiteral("Out of memory");
        break;
    case MMSYSERR_INVALPARAM:
        text = QStringLiteral("Invalid parameter");
        break;
    case WAVERR_BADFORMAT:
        text = QStringLiteral("Unsupported wave format");
        break;
    case WAVERR_STILLPLAYING:
        text = QStringLiteral("Buffers are still queued");
        break;
    case WAVERR_UNPREPARED:
        text = QStringLiteral("Header not prepared");
        break;
    default:
        text = QStringLiteral("Unknown error %1").arg(result);
        break;
    }
    // The reason belongs to the open that failed with this very code; other
    // codes come from calls that have no reason of their own.
    if (result != MMSYSERR_NOERROR && result == g_lastFailedOpen.result && !g_lastFailedOpen.reason.isEmpty())
        text += QStringLiteral(": ") + g_lastFailedOpen.reason;
    return text;
}

} // namespace Platform
