// Output routing, file side: writes that a full disk holds back, a file that
// loses its name, folder or bytes from outside, and what the stop says of
// them; what still waits at the stop goes to a late write.

#include "recorder/AudioRecord.h"

#include "recorder/LateWrite.h"
#include "recorder/RoutingText.h"

#include <utility>

using namespace Platform;
using namespace RoutingText;

// Whatever the file does not take now waits, in order, and goes first at the
// next write: a disk that fills and frees again loses nothing, and a short
// write never leaves a torn frame followed by later ones.
void TAudioRecord::writeToFile(const void *bytes, int64_t count)
{
    if (!Ofs || !FPending)
        return;
    // What waits goes first, so that room the disk gave back is used before
    // the bound decides about the new bytes.
    const bool room = FPending->drain(*Ofs);
    FPending->append(bytes, count);
    const bool allWritten = room && FPending->drain(*Ofs);
    if (!allWritten && !FWriteHeld) {
        FWriteHeld = true;
        FHeldReadOnly = Ofs->fileSystemReadOnly();
        FDroppedBefore = FPending->droppedSeconds();
        // A file system gone read-only is not a full disk: the status line
        // says which, for whoever has to mend it.
        noteHarmless((FHeldReadOnly ? QStringLiteral("%1 起录音文件夹所在的文件系统变为只读（不是磁盘已满），"
                                                     "写入%2文件失败，未写入的录音暂存在内存中，%3")
                                    : QStringLiteral("%1 起写入%2文件失败，未写入的录音暂存在内存中，%3"))
                         .arg(clockText(RecordedSeconds()), fileKind(), storeWords(FHeldReadOnly).willWrite),
                     reasonOf(*Ofs, 0));
    } else if (allWritten && FWriteHeld) {
        noteWrittenAgain();
    }
    if (FPending->droppedSeconds() > 0 && !FDropNoted) {
        FDropNoted = true;
        noteFailure(QStringLiteral("暂存的录音已满 %1，从 %2 起的录音无法保存")
                        .arg(boundText(FPending->bound()))
                        .arg(clockText(FPending->firstDropAt())),
                    reasonOf(*Ofs, 0));
    }
}

// The disk took everything that waited: told at once, with whether any of
// it had to be left out meanwhile (that loss is told on its own).
void TAudioRecord::noteWrittenAgain()
{
    FWriteHeld = false;
    const bool whole = FPending->droppedSeconds() == FDroppedBefore;
    noteHarmless(QStringLiteral("%1 起%2，暂存的录音已%3补写到%4文件%5")
                     .arg(clockText(RecordedSeconds()), storeWords(FHeldReadOnly).recovered,
                          whole ? QStringLiteral("全部") : QString(), fileKind(),
                          whole ? QStringLiteral("，没有丢失") : QString()),
                 QString());
}

QString TAudioRecord::fileKind() const
{
    return FOutType == WAVFileStream ? QStringLiteral("WAV") : QStringLiteral("MP3");
}

namespace {

// What the status line says when the file is found taken away (while it is
// being written back), and what the stop says once everything was written back.
struct LossTexts
{
    QString whileWriting;
    QString madeGood;
};

LossTexts lossTexts(TStream::Keeping what)
{
    switch (what) {
    case TStream::Keeping::FolderGone:
        return {QStringLiteral("录音文件夹在录音中被删除，正在重新创建并按原名写回录音"),
                QStringLiteral("录音文件夹在录音中被删除，已重新创建并按原名写回全部录音，没有丢失")};
    case TStream::Keeping::ContentChanged:
        return {QStringLiteral("录音文件在录音中被其他程序改写，正在按录音的原样重新写入"),
                QStringLiteral("录音文件在录音中被其他程序改写，已按原样重新写入全部录音，没有丢失")};
    case TStream::Keeping::NameLost:
    case TStream::Keeping::Fine:
        break;
    }
    return {QStringLiteral("录音文件在录音中被删除或替换，正在按原名重新写入"),
            QStringLiteral("录音文件在录音中被删除或替换，已按原名重新写入全部录音")};
}

constexpr int bit(TStream::Keeping what)
{
    return 1 << int(what);
}

} // namespace

// A file deleted, renamed away, replaced, overwritten in place or left
// without its folder is written again under its name from what the program
// wrote (the open file and its private copy stay readable).
void TAudioRecord::keepFileName()
{
    if (!Ofs)
        return;
    const TStream::Keeping what = Ofs->keeping();
    if (what == TStream::Keeping::Fine)
        return;
    if (!(FKeepTrouble & bit(what)))
        noteHarmless(lossTexts(what).whileWriting, QString());
    FKeepTrouble |= bit(what);
    if (!FNameLost) {
        FNameLost = true;
        ++FNameLosses;
    }
    if (Ofs->restoreName())
        FNameLost = false;
}

// The stop: the last try to write what waits, then what was lost or made
// good, for the report.
void TAudioRecord::finishFileWrites(const QString &kind)
{
    if (!Ofs || !FPending)
        return;
    keepFileName();
    if (!FPending->drain(*Ofs)) {
        const QString reason = reasonOf(*Ofs, 0);
        const double lost = FPending->abandon(*Ofs);
        noteFailure(QStringLiteral("%1，录音最后 %2 秒未能写入%3文件")
                        .arg(storeWords(FHeldReadOnly).neverRecovered)
                        .arg(lost, 0, 'f', 1)
                        .arg(kind),
                    reason);
    } else if (FWriteHeld) {
        noteWrittenAgain();
    }
    if (FPending->droppedSeconds() > 0)
        noteFailure(QStringLiteral("暂存的录音已满 %1，从 %2 起共 %3 秒录音丢失")
                        .arg(boundText(FPending->bound()))
                        .arg(clockText(FPending->firstDropAt()))
                        .arg(FPending->droppedSeconds(), 0, 'f', 1),
                    QString());
    noteNameOutcome();
}

void TAudioRecord::noteNameOutcome()
{
    if (FNameLosses > 0) {
        if (FNameLost) {
            noteFailure(QStringLiteral("录音文件在录音中被删除、替换或改写，无法按原名重新写入"), reasonOf(*Ofs, 0));
        } else {
            for (const TStream::Keeping what :
                 {TStream::Keeping::NameLost, TStream::Keeping::FolderGone, TStream::Keeping::ContentChanged})
                if (FKeepTrouble & bit(what))
                    noteHarmless(lossTexts(what).madeGood, QString());
        }
    }
}

// The stop with bytes still waiting for a full disk, when the caller keeps
// trying after the stop: the file and what waits go to a late write instead
// of being cut off now. The caller takes it with TakeLateWrite.
bool TAudioRecord::handOverLateWrites()
{
    if (!FKeepsLateWrites || !Ofs || !FPending)
        return false;
    keepFileName();
    if (FPending->drain(*Ofs))
        return false;
    const double bytesPerSecond = FMp3BitRate * 125.0;
    noteHarmless(QStringLiteral("%1，录音最后 %2 秒暂存在内存中，程序结束前会继续补写")
                     .arg(storeWords(FHeldReadOnly).stillNot)
                     .arg(double(FPending->pendingBytes()) / bytesPerSecond, 0, 'f', 1),
                 reasonOf(*Ofs, 0));
    if (FPending->droppedSeconds() > 0)
        noteFailure(QStringLiteral("暂存的录音已满 %1，从 %2 起共 %3 秒录音丢失")
                        .arg(boundText(FPending->bound()))
                        .arg(clockText(FPending->firstDropAt()))
                        .arg(FPending->droppedSeconds(), 0, 'f', 1),
                    QString());
    noteNameOutcome();
    const int64_t size = Ofs->size();
    FLateWrite = std::make_shared<TLateWrite>(std::move(Ofs), std::move(FPending), bytesPerSecond, FOutputPath);
    if (FOnData) {
        const TWaveInEvent onData = FOnData;
        onData(nullptr, low32(size));
    }
    return true;
}

std::shared_ptr<TLateWrite> TAudioRecord::TakeLateWrite()
{
    return std::exchange(FLateWrite, nullptr);
}

// A note that tells what happened to the file without anything being lost,
// as long as what it announces is made good (a loss is noted on its own).
void TAudioRecord::noteHarmless(const QString &what, const QString &reason)
{
    FHarmless.append(reason.isEmpty() ? what : QStringLiteral("%1: %2").arg(what, reason));
    noteFailure(what, reason);
}

bool TAudioRecord::LostNothing(bool onceWritten) const
{
    for (const QString &failure : FFailures)
        if (!FHarmless.contains(failure))
            return false;
    return FGaps.isEmpty() && !FNameLost && (onceWritten || !FWriteHeld);
}

bool TAudioRecord::WrittenDigest(int64_t *size, QString *sha256) const
{
    if (FWrittenSha256.isEmpty())
        return false;
    *size = FWrittenSize;
    *sha256 = FWrittenSha256;
    return true;
}
