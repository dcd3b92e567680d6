// The capture engine: the input device, its one-second buffers, the hidden
// window that receives filled buffers, and the recorder's life cycle.

#include "recorder/AudioRecord.h"

#include "platform/Application.h"
#include "platform/Errors.h"

#include <QFile>
#include <QScopeGuard>
#include <cstring>
#include <exception>

using namespace Platform;

namespace {

constexpr unsigned kHeaderSize = sizeof(WAVEHDR);

// Free, not a member: it may run after the recorder itself is gone.
void freeHeader(WAVEHDR *header)
{
    delete[] header->lpData;
    delete header;
}

} // namespace

TAudioRecord::~TAudioRecord()
{
    try {
        Close();
    } catch (const std::exception &e) {
        // The output has been released by now; say what went wrong.
        Application::handleException(e);
    }
    FHeaderList.clear();
    Ebs.reset();
    if (FDestroyedFlag) {
        // Destroyed from inside the data event: the hidden window is still
        // handling that message, so it goes later.
        *FDestroyedFlag = true;
        FHandle->detach();
        FHandle.release()->deleteLater();
    } else {
        FHandle.reset();
    }
}

void TAudioRecord::WndProc(TMessage &message)
{
    switch (message.Msg) {
    case WM_QUERYENDSESSION:
        message.Result = 1;
        return;
    case MM_WIM_DATA:
        WimData(message);
        return;
    case MM_WIM_CLOSE:
        WimClose(message);
        return;
    case MM_WIM_GAP:
        WimGap(message);
        return;
    case kEncodePieceMessage:
        handlePieceMessage(message);
        return;
    default:
        return; // answered 0
    }
}

void TAudioRecord::QueueBuffer()
{
    auto header = std::make_unique<WAVEHDR>();
    auto data = std::make_unique<char[]>(size_t(FDataSize)); // not cleared: the device fills it
    header->lpData = data.get();
    header->dwBufferLength = uint32_t(FDataSize);
    WAVEHDR *h = header.get();
    if (!FHeaderList.contains(h))
        FHeaderList.append(h);
    header.release();
    data.release();
    waveInPrepareHeader(*FWaveID, h, kHeaderSize);
    waveInAddBuffer(*FWaveID, h, kHeaderSize);
}

void TAudioRecord::Open()
{
    // From a data event of the stop: the output being finished is still the
    // stopped recording's, and its release would take the new one's with it.
    if (FFinishing)
        throw Error(QStringLiteral("The recorder cannot open again while it is finishing a recording."));
    Ebc = 0;
    if (FActive || FWaveID)
        return;
    FLastFailure.clear();
    FFailures.clear();
    FGaps.clear();
    FRecordedFrames = 0;
    FDroppedBytes = 0;
    FOutputPath.clear();
    if (!PrepareOutput())
        return;
    try {
        FDataSize = int32_t(FFormat.nAvgBytesPerSec);
        FWaveID = new HWAVEIN(nullptr);
        const MMRESULT result =
            waveInOpenSource(FWaveID, FSourceName, &FFormat, FHandle.get(), 0, CALLBACK_WINDOW | WAVE_MAPPED);
        if (result != MMSYSERR_NOERROR)
            throw Error(QStringLiteral("无法打开录音设备：%1").arg(waveInErrorText(result)));
        FSession = waveInSession(*FWaveID);
        FSource = waveInSource(*FWaveID);
        if (FOnSound)
            waveInSetTap(*FWaveID, FOnSound);
        for (int32_t i = 0; i < FRecBufferSize; ++i)
            QueueBuffer();
        waveInStart(*FWaveID);
        FActive = kTrue;
    } catch (...) {
        // Release what was acquired, as Close does, then let the caller know.
        // A recording that never started leaves no file behind: a leftover
        // would have no manifest, and the next start under the same name
        // would ask about replacing it. The failure to open is what the
        // caller hears, whatever finishing the unused output met.
        const QString created = FOutputPath;
        try {
            FinishDevice(false);
        } catch (...) {
        }
        if (!created.isEmpty()) {
            QFile::remove(created);
            FOutputPath.clear();
        }
        throw;
    }
}

void TAudioRecord::Pause()
{
    if (FActive && !FPause) {
        waveInStop(*FWaveID);
        FPause = kTrue;
    }
}

void TAudioRecord::Continue()
{
    if (FActive && FPause) {
        waveInStart(*FWaveID);
        FPause = kFalse;
    }
}

void TAudioRecord::Close()
{
    // A Close from the data event of a block that Close itself hands on has
    // nothing to add.
    if (!FActive || !FWaveID || FDraining)
        return;
    FinishDevice(true);
}

// Stops and releases the device, frees the buffers and finishes the output.
// With deliverPending, every block the device filled before the stop (the
// partly filled one included) reaches the output first, in filling order.
void TAudioRecord::FinishDevice(bool deliverPending)
{
    std::exception_ptr failure;
    try {
        if (FWaveID && *FWaveID) {
            HWAVEIN device = *FWaveID;
            waveInStop(device);
            if (deliverPending)
                drainDevice(device);
            FClosing = true;
            waveInReset(device);
            if (deliverPending) {
                FHandle->dispatchPending();
                finishPieces();
            }
            takeGaps(device);
            FDroppedBytes = waveInDroppedBytes(device);
            if (FDroppedBytes > 0)
                noteFailure(QStringLiteral("录音数据丢失"),
                            QStringLiteral("%1 bytes arrived with no free buffer").arg(FDroppedBytes));
            if (waveInClose(device) == MMSYSERR_NOERROR)
                *FWaveID = nullptr;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    FClosing = false;

    FreeBuffers();
    delete FWaveID;
    FWaveID = nullptr;
    FSession = 0;
    FActive = kFalse;
    FPause = kFalse;
    if (failure) {
        // Finish the output all the same: what was recorded is kept.
        try {
            FinishOutput();
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    FinishOutput();
}

// After a hold-up the device may still keep seconds of sound that found no
// free buffer: the filled blocks are handled and queued again, each taking
// the next part, until nothing waits (or no buffer comes back to take it).
void TAudioRecord::drainDevice(HWAVEIN device)
{
    FDraining = true;
    const auto done = qScopeGuard([this] { FDraining = false; });
    for (;;) {
        const uint64_t before = waveInPendingBytes(device);
        FHandle->dispatchPending();
        const uint64_t after = waveInPendingBytes(device);
        if (!FActive || after == 0 || after >= before)
            break;
    }
    if (FActive && FWaveID && *FWaveID == device)
        waveInStop(device); // hands back the buffer the backlog's end partly filled
}

void TAudioRecord::FreeBuffers()
{
    HWAVEIN device = FWaveID ? *FWaveID : nullptr;
    for (WAVEHDR *h : std::as_const(FHeaderList)) {
        if (device)
            waveInUnprepareHeader(device, h, kHeaderSize);
        // A buffer whose block is being handled further up the stack (Close
        // called from the data event) is freed by that handler when it returns.
        if (h != FBlockInProgress)
            freeHeader(h);
    }
    FHeaderList.clear();
}

void TAudioRecord::ReleaseBuffer(WAVEHDR *header)
{
    const qsizetype i = FHeaderList.indexOf(header);
    if (i < 0)
        return;
    FHeaderList.removeAt(i);
    freeHeader(header);
}

void TAudioRecord::WimData(TMessage &message)
{
    // A notification of an earlier device session names a buffer that no
    // longer exists: never look at it.
    if (FSession == 0 || message.WParam != FSession)
        return;
    auto *header = reinterpret_cast<WAVEHDR *>(message.LParam);
    if (!FActive) {
        ReleaseBuffer(header);
        return;
    }
    HWAVEIN device = *FWaveID;
    waveInUnprepareHeader(device, header, kHeaderSize);
    if (FClosing && header->dwBytesRecorded == 0)
        return; // an empty buffer handed back by the stop: nothing to keep

    bool destroyed = false;
    bool *outerFlag = FDestroyedFlag;
    WAVEHDR *outerBlock = FBlockInProgress;
    FDestroyedFlag = &destroyed;
    FBlockInProgress = header;
    const uintptr_t session = message.WParam;
    std::exception_ptr earlier;
    try {
        earlier = acceptBlock(header->lpData, int32_t(header->dwBytesRecorded));
    } catch (...) {
        if (destroyed) {
            freeHeader(header);
            if (outerFlag)
                *outerFlag = true;
            throw;
        }
        FDestroyedFlag = outerFlag;
        FBlockInProgress = outerBlock;
        if (FActive && session == FSession)
            noteFailure(QStringLiteral("录音数据处理失败"), QString());
        throw; // the buffer stays out of circulation until Close
    }
    if (destroyed) {
        // The recorder was destroyed from inside the data event.
        freeHeader(header);
        if (outerFlag)
            *outerFlag = true;
    } else {
        FDestroyedFlag = outerFlag;
        FBlockInProgress = outerBlock;
        recycleBuffer(header, session);
    }
    // An earlier block's data event failed after this block was taken in:
    // the failure is reported here, and this block's buffer goes on.
    if (earlier)
        std::rethrow_exception(earlier);
}

// A handled block's buffer goes back to the device, unless the recording
// ended meanwhile.
void TAudioRecord::recycleBuffer(WAVEHDR *header, uintptr_t session)
{
    if (!FActive || session != FSession) {
        // Closed from inside the data event: Close left this buffer to us.
        if (!FHeaderList.contains(header))
            freeHeader(header);
        return;
    }
    if (FClosing)
        return; // the device is stopping; FreeBuffers releases the buffer

    HWAVEIN device = *FWaveID;
    std::memset(header->lpData, 0, size_t(FDataSize));
    header->dwBufferLength = uint32_t(FDataSize);
    header->dwBytesRecorded = 0;
    header->dwUser = 0;
    header->dwFlags = 0;
    header->dwLoops = 0;
    waveInPrepareHeader(device, header, kHeaderSize);
    waveInAddBuffer(device, header, kHeaderSize);
}

// The next piece of a block's encoding. The message carries nothing: the
// waiting blocks are always the current recording's (Close finishes them),
// so even one posted before a Close and Open moves the new ones on.
void TAudioRecord::handlePieceMessage(TMessage &)
{
    FPiecePosted = false;
    if (FWaiting.empty())
        return;
    bool destroyed = false;
    bool *outerFlag = FDestroyedFlag;
    FDestroyedFlag = &destroyed;
    const uintptr_t session = FSession;
    try {
        encodePiece(true);
    } catch (...) {
        if (destroyed) {
            if (outerFlag)
                *outerFlag = true;
            throw;
        }
        FDestroyedFlag = outerFlag;
        // A handler that closed the recording before it failed is told by
        // the error box alone: the stopped recording's list is complete.
        if (FActive && session == FSession)
            noteFailure(QStringLiteral("录音数据处理失败"), QString());
        throw;
    }
    if (destroyed) {
        // The recorder was destroyed from inside OnData.
        if (outerFlag)
            *outerFlag = true;
        return;
    }
    FDestroyedFlag = outerFlag;
}

void TAudioRecord::WimClose(TMessage &message)
{
    if (FSession == 0 || message.WParam != FSession || !FWaveID || !*FWaveID)
        return;
    noteFailure(QStringLiteral("录音设备中断"), waveInFailure(*FWaveID));
}

void TAudioRecord::WimGap(TMessage &message)
{
    if (FSession == 0 || message.WParam != FSession || !FWaveID || !*FWaveID)
        return;
    takeGaps(*FWaveID);
}

void TAudioRecord::takeGaps(HWAVEIN device)
{
    const double bytesPerSecond = FFormat.nAvgBytesPerSec ? double(FFormat.nAvgBytesPerSec) : 1.0;
    for (const WaveInGap &gap : waveInTakeGaps(device))
        noteGap({double(gap.startByte) / bytesPerSecond, double(gap.bytes) / bytesPerSecond, gap.cause});
}
