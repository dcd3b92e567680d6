// Output routing: what each output kind prepares at Open, does with every
// captured block, and finishes at Close.
//
// A failing write never stops the recording: whatever reached the output
// stays there and the first failure is kept in LastFailure, so that the
// window can tell the candidate after the stop instead of the answer being
// lost without a word.

#include "recorder/AudioRecord.h"

#include "recorder/LateWrite.h"
#include "recorder/RoutingText.h"

#include "platform/Application.h"
#include "platform/Errors.h"

#include <QFileInfo>

using namespace Platform;
using namespace RoutingText;

namespace {

const QString kOverwriteQuestion = QStringLiteral("目标文件已经存在，要覆盖吗？");
const QString kSyncFailed = QStringLiteral("保存MP3文件到磁盘失败");

// Runs at scope exit, also while an exception leaves the scope.
template <typename F> struct ScopeExit
{
    F f;
    ~ScopeExit() { f(); }
};
template <typename F> ScopeExit(F) -> ScopeExit<F>;

void noteEncodeResult(TAudioRecord &recorder, const TStream &out, int result)
{
    if (result == 0)
        return;
    // The binding answers 9 for a short write to the output; any other code
    // is the encoder's own.
    if (result == Lame_Enc::kFailure && !out.lastErrorReason().isEmpty())
        recorder.noteFailure(QStringLiteral("写入MP3文件失败"), out.lastErrorReason());
    else
        recorder.noteFailure(QStringLiteral("MP3编码失败"), QStringLiteral("code %1").arg(result));
}

// Flushes the encoder into out and ends the encoder stream.
void flushEncoderInto(TAudioRecord &recorder, TStream &out)
{
    const int result = Lame_Enc::DeInitMp3StreamTo(out);
    const Lame_Enc::ModuleState &s = Lame_Enc::state();
    if (s.flushWritten != int64_t(s.flushed))
        recorder.noteFailure(QStringLiteral("写入MP3文件结尾失败"), reasonOf(out, 0));
    else if (result != 0)
        recorder.noteFailure(QStringLiteral("关闭MP3编码器失败"), QStringLiteral("code %1").arg(result));
}

// A power loss then costs at most the batch in progress.
// A file system gone read-only takes no sync either; what waits for it is
// told (and its loss measured) as the held writes.
void syncToDisk(TAudioRecord &recorder, TStream &file, const QString &what)
{
    if (!file.flushToDisk() && !(recorder.WritesHeldReadOnly() && file.fileSystemReadOnly()))
        recorder.noteFailure(what, reasonOf(file, 0));
}

uint32_t readLength(TStream &file, int64_t offset)
{
    uint8_t b[4] = {};
    file.seek(offset);
    if (file.read(b, 4) != 4)
        return 0;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void completeWavFile(TAudioRecord &recorder, TStream &file)
{
    if (recorder.DeInitWavFile(&file) != 0) {
        recorder.noteFailure(QStringLiteral("完成WAV文件头失败"), reasonOf(file, 1));
        return;
    }
    // DeInitWavFile does not look at its write counts: read the two lengths
    // back, so that a header left with zero lengths is noticed.
    const int64_t size = file.size();
    if (readLength(file, 4) != uint32_t(size - 8) || readLength(file, 40) != uint32_t(size - 44))
        recorder.noteFailure(QStringLiteral("完成WAV文件头失败"), reasonOf(file, 0));
    syncToDisk(recorder, file, QStringLiteral("保存WAV文件到磁盘失败"));
}

// The encoder's last bytes complete the stream that the caller has been
// collecting from the data event, so they are delivered too.
void finishMp3Buffer(TAudioRecord &recorder)
{
    if (!recorder.OnData()) {
        const int result = Lame_Enc::DeInitMp3Stream();
        if (result != 0)
            recorder.noteFailure(QStringLiteral("关闭MP3编码器失败"), QStringLiteral("code %1").arg(result));
        return;
    }
    TMemoryStream tail;
    flushEncoderInto(recorder, tail);
    const TWaveInEvent onData = recorder.OnData();
    onData(const_cast<char *>(tail.memory()), low32(tail.size()));
}

} // namespace

TStream *TAudioRecord::mp3Output() const
{
    return FOutType == Mp3MemoryStream ? static_cast<TStream *>(Oms.get()) : Ofs.get();
}

// The data event of the two MP3 stream kinds: the memory stream itself, or
// no data for the file; the output's length either way.
void TAudioRecord::announceMp3Output(const TWaveInEvent &onData)
{
    if (FOutType == Mp3MemoryStream)
        onData(Oms.get(), low32(Oms->size()));
    else
        onData(nullptr, low32(Ofs->size()));
}

bool TAudioRecord::askOverwrite(const QString &path)
{
    Q_UNUSED(path);
    return Application::messageBox(kOverwriteQuestion, Application::title(), MB_YESNO | MB_ICONQUESTION) == IDYES;
}

bool TAudioRecord::PrepareOutput()
{
    Ebs->clear();
    Ebc = 0;
    FOutputPath.clear();
    FPending.reset();
    FWriteHeld = false;
    FHeldReadOnly = false;
    FDroppedBefore = 0;
    FDropNoted = false;
    FNameLosses = 0;
    FNameLost = false;
    FKeepTrouble = 0;
    FHarmless.clear();
    if (FLateWrite) {
        // Nobody took it: what waits is left out as at the stop.
        FLateWrite->abandon();
        FLateWrite.reset();
    }
    FWrittenSize = 0;
    FWrittenSha256.clear();

    switch (FOutType) {
    case WAVBuffer:
        break;
    case WAVFileStream: {
        const QString path = FFileName + QStringLiteral(".wav");
        if (QFileInfo::exists(path) && !askOverwrite(path))
            return false;
        Ofs = createOutputFile(path);
        FOutputPath = path;
        FPending =
            std::make_unique<TPendingWrites>(TPendingWrites::pcm(FFormat.nBlockAlign, double(FFormat.nAvgBytesPerSec)));
        if (InitWavFile(Ofs.get()) != 0)
            noteFailure(QStringLiteral("写入WAV文件头失败"), reasonOf(*Ofs, 1));
        else if (Ofs->position() != 44)
            noteFailure(QStringLiteral("写入WAV文件头失败"), reasonOf(*Ofs, 0));
        break;
    }
    case Mp3Buffer:
        SetMp3Enc();
        break;
    case Mp3MemoryStream:
        Oms = std::make_unique<TMemoryStream>();
        SetMp3Enc();
        break;
    case Mp3FileStream: {
        const QString path = FFileName + QStringLiteral(".Mp3");
        if (QFileInfo::exists(path) && !askOverwrite(path))
            return false;
        Ofs = createOutputFile(path);
        FOutputPath = path;
        FPending = std::make_unique<TPendingWrites>(TPendingWrites::mp3());
        SetMp3Enc();
        break;
    }
    }
    return true;
}

void TAudioRecord::ProcessBlock(const void *block, int32_t count)
{
    if (count > 0 && FFormat.nBlockAlign)
        FRecordedFrames += uint64_t(count) / FFormat.nBlockAlign;
    if (!FOnData)
        return;
    // The handler may replace itself while it runs.
    const TWaveInEvent onData = FOnData;

    switch (FOutType) {
    case WAVBuffer:
        onData(const_cast<void *>(block), count);
        return;
    case WAVFileStream: {
        if (!Ofs)
            return;
        keepFileName();
        writeToFile(block, count);
        onData(nullptr, low32(Ofs->size()));
        return;
    }
    case Mp3Buffer: {
        const void *data = block;
        int32_t bytes = count;
        Lame_Enc::EncodeMp3Block(data, bytes);
        onData(const_cast<void *>(data), bytes);
        return;
    }
    case Mp3MemoryStream:
    case Mp3FileStream:
        break;
    }

    if (!mp3Output())
        return;
    // Every block is encoded as it arrives, into the running encoder stream:
    // the encoder carries its state across calls, so the bytes are those of
    // encoding the whole batch at once, and the block that ends a batch no
    // longer holds the thread for the encoding of all of it. The output
    // still grows only at the batch boundary.
    const int32_t encBufferSize = FEncBufferSize;
    if (encBufferSize == 0 || encBufferSize >= Ebc)
        encodeIntoBatch(block, count);
    endMp3Block(onData, encBufferSize);
}

// The end of a block of an MP3 stream: the batch goes out when this block
// ends it, and OnData hears of the output.
void TAudioRecord::endMp3Block(const TWaveInEvent &onData, int32_t encBufferSize)
{
    if (!mp3Output())
        return; // closed from inside a handler meanwhile
    bool batchEnds = true;
    if (encBufferSize != 0) {
        Ebc = Ebc + 1;
        batchEnds = Ebc > encBufferSize;
        if (batchEnds)
            Ebc = 0;
    }
    if (batchEnds)
        deliverBatch();

    announceMp3Output(onData);
}

void TAudioRecord::encodeIntoBatch(const void *block, int32_t count)
{
    noteEncodeResult(*this, *Ebs, Lame_Enc::EncodeMp3Buffer(block, count, *Ebs));
}

// The encoded bytes of the batch go to the output, the file is synced.
void TAudioRecord::deliverBatch()
{
    // Emptied but not freed, whatever happens: the next batch reuses the
    // same memory, and nothing of this batch reaches the next.
    ScopeExit empty{[this] { Ebs->setSize(0); }};
    const int64_t bytes = Ebs->size();
    if (FOutType == Mp3MemoryStream) {
        if (bytes > 0 && Oms->write(Ebs->memory(), bytes) != bytes)
            noteFailure(QStringLiteral("写入MP3内存流失败"), QString());
        return;
    }
    keepFileName();
    writeToFile(Ebs->memory(), bytes);
    syncToDisk(*this, *Ofs, kSyncFailed);
}

// ---- a block from the device, a piece at a time -----------------------------

namespace {

constexpr int kPiecesPerSecond = 4;

} // namespace

bool TAudioRecord::encodesInPieces() const
{
    return (FOutType == Mp3MemoryStream || FOutType == Mp3FileStream) && FOnData && mp3Output() &&
           FFormat.nBlockAlign && FHandle;
}

// What the device filled: as ProcessBlock, except that an MP3 stream's
// encoding is spread over messages. The length counts at once.
//
// The block is taken in before the blocks ahead of it end, so whatever their
// OnData does (fail, close the recorder, open it again) it keeps its place:
// a Close finishes it into the recording it belongs to, and a failure there
// costs it nothing. Such a failure is noted and handed back, to be reported
// once this block is in.
std::exception_ptr TAudioRecord::acceptBlock(const void *block, int32_t count)
{
    bool *const destroyed = FDestroyedFlag;
    const uintptr_t session = FSession;
    std::exception_ptr earlier;
    // False once the recorder is gone.
    const auto endEarlier = [&](const auto &step) {
        try {
            step();
        } catch (...) {
            if (destroyed && *destroyed)
                throw;
            if (!earlier)
                earlier = std::current_exception();
            if (FActive && FSession == session)
                noteFailure(QStringLiteral("录音数据处理失败"), QString());
        }
        return !(destroyed && *destroyed);
    };

    if (!encodesInPieces()) {
        if (endEarlier([this] { finishPieces(); }) && FSession == session)
            ProcessBlock(block, count);
        return earlier;
    }
    if (count > 0)
        FRecordedFrames += uint64_t(count) / FFormat.nBlockAlign;
    const uint64_t serial = ++FLastSerial;
    FWaiting.push_back({QByteArray(static_cast<const char *>(block), qMax(count, 0)), 0, FOnData, serial});
    // A block still in pieces when the next arrives is finished first: at
    // the real pace its pieces ran long ago, and a backlog handed on at once
    // is encoded block by block as before, with no more than one block
    // waiting. Blocks of a recording opened meanwhile come later.
    while (!FWaiting.empty() && FWaiting.front().serial < serial)
        if (!endEarlier([this] { encodePiece(false); }))
            return earlier;
    // A Close meanwhile has finished the block already.
    if (!FWaiting.empty() && FWaiting.front().serial == serial && FWaiting.front().encoded == 0)
        encodePiece(true);
    return earlier;
}

// Encodes the next piece of the oldest waiting block; after its last piece,
// the block's end. The piece is taken off the queue before anything runs
// that may call back (a failure noted, OnData), so a Close from there
// finishes the rest and encodes nothing twice.
void TAudioRecord::encodePiece(bool postRest)
{
    if (FWaiting.empty())
        return;
    TWaitingBlock &front = FWaiting.front();
    const QByteArray data = front.data;
    const qsizetype from = front.encoded;
    if (from == 0) {
        // Whether the block is encoded at all is the batch's to say when its
        // turn comes, as for a whole block.
        front.encBufferSize = FEncBufferSize;
        front.keep = FEncBufferSize == 0 || FEncBufferSize >= Ebc;
    }
    const int32_t encBufferSize = front.encBufferSize;
    const bool keep = front.keep;
    qsizetype piece = qsizetype(FFormat.nAvgBytesPerSec / kPiecesPerSecond);
    piece -= piece % FFormat.nBlockAlign;
    piece = qMin(qMax(piece, qsizetype(FFormat.nBlockAlign)), data.size() - from);
    front.encoded += piece;
    const bool last = front.encoded >= data.size();
    TWaveInEvent onData;
    if (last) {
        onData = std::move(front.onData);
        FWaiting.pop_front();
    }
    if (postRest && !FWaiting.empty() && !FPiecePosted) {
        FPiecePosted = true;
        FHandle->post(kEncodePieceMessage, 0, 0);
    }
    if (keep)
        encodeIntoBatch(data.constData() + from, int32_t(piece));
    if (last)
        endMp3Block(onData, encBufferSize);
}

// Everything still waiting, now: before the device's last blocks are
// handed on or the output finished.
void TAudioRecord::finishPieces()
{
    bool *const destroyed = FDestroyedFlag;
    std::exception_ptr failure;
    while (!FWaiting.empty()) {
        try {
            encodePiece(false);
        } catch (...) {
            if (destroyed && *destroyed)
                throw;
            if (!failure)
                failure = std::current_exception();
        }
        if (destroyed && *destroyed)
            break;
    }
    if (failure)
        std::rethrow_exception(failure);
}

// The output is finished even when the OnData of a block still waiting
// fails; that failure then passes out after it.
void TAudioRecord::FinishOutput()
{
    FFinishing = true;
    ScopeExit finished{[this] { FFinishing = false; }};
    std::exception_ptr failure;
    try {
        finishPieces();
    } catch (...) {
        failure = std::current_exception();
    }
    finishOutputOfKind();
    if (failure)
        std::rethrow_exception(failure);
}

void TAudioRecord::finishOutputOfKind()
{
    // Whatever fails below, the file is closed and kept, the memory stream
    // released and the encoder stream ended; the failure still reaches the
    // caller.
    ScopeExit release{[this] {
        Ofs.reset();
        Oms.reset();
        FPending.reset();
        if (FOutType == Mp3Buffer || FOutType == Mp3MemoryStream || FOutType == Mp3FileStream) {
            if (Lame_Enc::state().streamOpen) {
                try {
                    Lame_Enc::DeInitMp3Stream();
                } catch (...) {
                }
            }
        }
    }};

    switch (FOutType) {
    case WAVBuffer:
        return;
    case WAVFileStream:
        if (Ofs) {
            finishFileWrites(QStringLiteral("WAV"));
            completeWavFile(*this, *Ofs);
        }
        return;
    case Mp3Buffer:
        finishMp3Buffer(*this);
        return;
    case Mp3MemoryStream:
    case Mp3FileStream:
        break;
    }

    if (!mp3Output())
        return;
    // The unfinished batch: exactly the bytes encoded since it began, then
    // the encoder's last bytes.
    Ebs->setSize(Ebs->position());
    Ebc = 0;
    flushEncoderInto(*this, *Ebs);
    if (FOutType == Mp3MemoryStream) {
        deliverBatch();
    } else {
        writeToFile(Ebs->memory(), Ebs->size());
        Ebs->setSize(0);
        if (handOverLateWrites())
            return;
        finishFileWrites(QStringLiteral("MP3"));
        syncToDisk(*this, *Ofs, kSyncFailed);
        // The manifest vouches for what was written, not for whatever the
        // file happens to hold.
        if (!Ofs->writtenDigest(&FWrittenSize, &FWrittenSha256))
            FWrittenSha256.clear();
    }

    if (FOnData)
        announceMp3Output(TWaveInEvent(FOnData));
}
