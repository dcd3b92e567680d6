// Output routing: what each output kind prepares at Open, does with every
// captured block, and finishes at Close.
//
// A failing write never stops the recording: whatever reached the output
// stays there and the first failure is kept in LastFailure, so that the
// window can tell the candidate after the stop instead of the answer being
// lost without a word.

#include "recorder/AudioRecord.h"

#include "platform/Application.h"
#include "platform/Errors.h"

#include <QFileInfo>

using namespace Platform;

namespace {

const QString kOverwriteQuestion = QStringLiteral("目标文件已经存在，要覆盖吗？");
const QString kSyncFailed = QStringLiteral("保存MP3文件到磁盘失败");

// The low 32 bits of a stream length, as the data event carries it.
int32_t low32(int64_t length)
{
    return int32_t(uint32_t(uint64_t(length)));
}

// The system's reason when the stream knows it; otherwise the result code of
// the failing step, or, for a write that merely came up short, that fact.
QString reasonOf(const TStream &stream, int code)
{
    const QString reason = stream.lastErrorReason();
    if (!reason.isEmpty())
        return reason;
    return code ? QStringLiteral("code %1").arg(code) : QStringLiteral("short write");
}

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
void syncToDisk(TAudioRecord &recorder, TStream &file, const QString &what)
{
    if (!file.flushToDisk())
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

    switch (FOutType) {
    case WAVBuffer:
        break;
    case WAVFileStream: {
        const QString path = FFileName + QStringLiteral(".wav");
        if (QFileInfo::exists(path) && !askOverwrite(path))
            return false;
        Ofs = createOutputFile(path);
        FOutputPath = path;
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
        if (count > 0 && Ofs->write(block, count) != count)
            noteFailure(QStringLiteral("写入WAV文件失败"), reasonOf(*Ofs, 0));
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

    TStream *out = mp3Output();
    if (!out)
        return;
    if (FEncBufferSize != 0) {
        if (FEncBufferSize >= Ebc) {
            if (count > 0 && Ebs->write(block, count) != count)
                noteFailure(QStringLiteral("缓存录音数据失败"), reasonOf(*Ebs, 0));
        }
        Ebc = Ebc + 1;
        if (Ebc > FEncBufferSize) {
            Ebc = 0;
            Ebs->seek(0);
            const int result = Lame_Enc::EncodeMp3Stream(*Ebs, *out);
            // Emptied but not freed: the next batch reuses the same memory.
            // Freed and grown again block by block, the batch's megabyte ends
            // up pinned in the heap by small allocations sooner or later, and
            // the process grows by it in the middle of a recording.
            Ebs->setSize(0);
            noteEncodeResult(*this, *out, result);
            if (FOutType == Mp3FileStream)
                syncToDisk(*this, *Ofs, kSyncFailed);
        }
    } else {
        noteEncodeResult(*this, *out, Lame_Enc::EncodeMp3Buffer(block, count, *out));
        if (FOutType == Mp3FileStream)
            syncToDisk(*this, *Ofs, kSyncFailed);
    }

    announceMp3Output(onData);
}

void TAudioRecord::FinishOutput()
{
    // Whatever fails below, the file is closed and kept, the memory stream
    // released and the encoder stream ended; the failure still reaches the
    // caller.
    ScopeExit release{[this] {
        Ofs.reset();
        Oms.reset();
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
        if (Ofs)
            completeWavFile(*this, *Ofs);
        return;
    case Mp3Buffer:
        finishMp3Buffer(*this);
        return;
    case Mp3MemoryStream:
    case Mp3FileStream:
        break;
    }

    TStream *out = mp3Output();
    if (!out)
        return;
    // The unfinished batch: exactly the bytes appended since it began.
    Ebs->setSize(Ebs->position());
    Ebs->seek(0);
    const int result = Lame_Enc::EncodeMp3Stream(*Ebs, *out);
    Ebs->clear();
    Ebc = 0;
    noteEncodeResult(*this, *out, result);
    flushEncoderInto(*this, *out);
    if (FOutType == Mp3FileStream)
        syncToDisk(*this, *Ofs, kSyncFailed);

    if (FOnData)
        announceMp3Output(TWaveInEvent(FOnData));
}
