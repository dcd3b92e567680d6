#pragma once

// TAudioRecord: records from the audio input and hands the sound on in one of
// five forms. A plain class owned by a window; every method, the data event
// and the destructor run on the GUI thread that created it.

#include "encoder/LameEnc.h"
#include "platform/MessageWindow.h"
#include "platform/Streams.h"
#include "platform/WaveIn.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>

class QObject;
class TLateWrite;

enum TSamplesPerSec : uint8_t { s8K, s11K, s22K, s32K, s38K, s44K, s48K, s96K };
enum TBitsperSample : uint8_t { bs8Bit, bs16Bit };
enum TOutType : uint8_t { WAVBuffer, WAVFileStream, Mp3Buffer, Mp3MemoryStream, Mp3FileStream };

constexpr uint32_t kSampleRates[] = {8000, 11025, 22050, 32000, 38000, 44100, 48000, 96000};
constexpr uint16_t kBitDepths[] = {8, 16};

// The data event: what Data and Count carry depends on OutType.
using TWaveInEvent = std::function<void(void *Data, int32_t Count)>;

// 32-bit booleans: 0 is false, anything else true; the component sets -1.
using BOOL32 = int32_t;
constexpr BOOL32 kTrue = -1;
constexpr BOOL32 kFalse = 0;

class TAudioRecord
{
public:
    explicit TAudioRecord(QObject *owner = nullptr);
    virtual ~TAudioRecord();
    TAudioRecord(const TAudioRecord &) = delete;
    TAudioRecord &operator=(const TAudioRecord &) = delete;

    // ---- properties ------------------------------------------------------
    BOOL32 Active() const { return FActive; }
    BOOL32 isPause() const { return FPause; }
    const TWaveInEvent &OnData() const { return FOnData; }
    void setOnData(TWaveInEvent handler) { FOnData = std::move(handler); }
    int32_t RecBufferSize() const { return FRecBufferSize; }
    void setRecBufferSize(int32_t value);
    LMODE RecChannels() const { return FMp3Mode; }
    void setRecChannels(LMODE value);
    TSamplesPerSec RecSamplesPerSec() const;
    void setRecSamplesPerSec(TSamplesPerSec value);
    TBitsperSample RecBitsperSample() const;
    void setRecBitsperSample(TBitsperSample value);
    lQUALITY Mp3Quality() const { return FMp3Quality; }
    void setMp3Quality(lQUALITY value) { FMp3Quality = value; }
    LBITRATE Mp3BitRate() const;
    void setMp3BitRate(LBITRATE value);
    LMAXBITRATE Mp3MaxBitRate() const;
    void setMp3MaxBitRate(LMAXBITRATE value);
    BOOL32 Mp3Private() const { return FMp3Private; }
    void setMp3Private(BOOL32 value) { FMp3Private = value; }
    BOOL32 Mp3CRC() const { return FMp3CRC; }
    void setMp3CRC(BOOL32 value) { FMp3CRC = value; }
    BOOL32 Mp3CopyRight() const { return FMp3CopyRight; }
    void setMp3CopyRight(BOOL32 value) { FMp3CopyRight = value; }
    BOOL32 Mp3Original() const { return FMp3Original; }
    void setMp3Original(BOOL32 value) { FMp3Original = value; }
    BOOL32 Mp3WriteVBRHeader() const { return FMp3WriteVBRHeader; }
    void setMp3WriteVBRHeader(BOOL32 value) { FMp3WriteVBRHeader = value; }
    BOOL32 Mp3EnableVBR() const { return FMp3EnableVBR; }
    void setMp3EnableVBR(BOOL32 value) { FMp3EnableVBR = value; }
    LVBRQUALITY Mp3VBRQuality() const { return FMp3VBRQuality; }
    void setMp3VBRQuality(LVBRQUALITY value) { FMp3VBRQuality = value; }
    int32_t EncBufferSize() const { return FEncBufferSize; }
    void setEncBufferSize(int32_t value);
    TOutType OutType() const { return FOutType; }
    // Refused while Active: the output that Open prepared stays in force.
    // Throws Platform::Error then.
    void setOutType(TOutType value);
    const QString &FileName() const { return FFileName; }
    void setFileName(const QString &value) { FFileName = value; }

    // The hidden window that receives the device's notifications.
    Platform::MessageWindow *Handle() const { return FHandle.get(); }
    const Platform::WAVEFORMATEX &Format() const { return FFormat; }
    uint32_t Channels() const { return FChannels; }

    // The first input or output failure of the current recording ("what
    // failed: the system's reason"), empty when there was none. Open clears
    // it; Close keeps it for the caller to read after the stop.
    const QString &LastFailure() const { return FLastFailure; }
    // The file the current or latest recording writes, empty for the kinds
    // without a file.
    const QString &OutputPath() const { return FOutputPath; }
    // Size and SHA-256 of the bytes the latest MP3 file was written with, as
    // the stop left them; false when unknown.
    bool WrittenDigest(int64_t *size, QString *sha256) const;
    // True when the latest recording lost nothing: no gap, and every failure
    // noted was one the recorder made good (a file written back, a full disk
    // that freed in time). onceWritten: as it will be once a late write
    // (see below) has written everything.
    bool LostNothing(bool onceWritten = false) const;
    // Writes wait in memory because the file's file system went read-only.
    bool WritesHeldReadOnly() const { return FWriteHeld && FHeldReadOnly; }
    // Notes a failure that loses no sound by itself (a warning, or one whose
    // loss, if any, is noted on its own): shown and reported like any other,
    // but LostNothing still holds.
    void noteHarmless(const QString &what, const QString &reason);
    // With late writes kept, a stop that finds the disk still full leaves
    // the file open and what waits in memory, in a late write the caller
    // takes (and keeps trying) instead of cutting the file off at once.
    void setKeepsLateWrites(bool keep) { FKeepsLateWrites = keep; }
    std::shared_ptr<TLateWrite> TakeLateWrite();

    // ---- what the recording meets while it runs --------------------------
    // Every captured byte that goes into the recording, as it arrives, on the
    // capture thread (see Platform::WaveInTap). Set before Open.
    void setOnSound(Platform::WaveInTap tap) { FOnSound = std::move(tap); }
    // Called on the GUI thread the moment a failure is noted, with the same
    // text the stop reports.
    using TFailureEvent = std::function<void(const QString &failure)>;
    void setOnFailure(TFailureEvent handler) { FOnFailure = std::move(handler); }
    // Every failure of the current or latest recording, in order, each once.
    const QStringList &Failures() const { return FFailures; }

    // A span of the recording into which no sound came (seconds from the
    // start of the recording, pauses excluded), and why, in Chinese.
    struct TGap
    {
        double start = 0;
        double length = 0;
        QString cause;
    };
    using TGapEvent = std::function<void(const TGap &gap)>;
    void setOnGap(TGapEvent handler) { FOnGap = std::move(handler); }
    const QList<TGap> &Gaps() const { return FGaps; }
    void noteGap(const TGap &gap);

    // Sample frames handed to the output since Open: the recorded length.
    uint64_t RecordedFrames() const { return FRecordedFrames; }
    double RecordedSeconds() const
    {
        return FFormat.nSamplesPerSec ? double(FRecordedFrames) / FFormat.nSamplesPerSec : 0.0;
    }

    // ---- the input source ------------------------------------------------
    // The source to record from, by its server name; empty (the default)
    // takes PULSE_SOURCE or the server's default source. A recording keeps
    // to the source it opened: if that goes away, it waits for the same
    // source to come back and never records another one.
    void setSourceName(const QString &name) { FSourceName = name; }
    const QString &RequestedSourceName() const { return FSourceName; }
    // The source the current or latest recording opened: its server name,
    // its description, and whether it is the monitor of an output rather
    // than a microphone. Empty before the first Open.
    const QString &SourceName() const { return FSource.name; }
    const QString &SourceDescription() const { return FSource.description; }
    bool SourceIsMonitor() const { return FSource.monitor; }
    // Bytes of captured sound that found no room in the program (they were
    // replaced by silence and reported as a gap).
    uint64_t DroppedBytes() const { return FDroppedBytes; }

    // ---- methods ---------------------------------------------------------
    int32_t InitWavFile(Platform::TStream *Fs);
    int32_t DeInitWavFile(Platform::TStream *Fs);
    void SetMp3Enc();
    void Open();
    void Pause();
    void Continue();
    void Close();

    // ---- output routing (called by the capture engine; public for tests) --
    // Prepares the output of OutType; false when the recording may not go on.
    bool PrepareOutput();
    void ProcessBlock(const void *block, int32_t count);
    void FinishOutput();
    int32_t batchCount() const { return Ebc; }

    // Tests: how output files are created (default: Platform::TFileStream).
    using FileStreamFactory = std::function<std::unique_ptr<Platform::TStream>(const QString &path)>;
    static void setFileStreamFactory(FileStreamFactory factory);

    // The window procedure of the hidden window.
    virtual void WndProc(Platform::TMessage &message);

private:
    void BuildWaveFormat(uint32_t channels, uint16_t bits, uint32_t rate);
    void WimData(Platform::TMessage &message);
    void WimClose(Platform::TMessage &message);
    void WimGap(Platform::TMessage &message);
    void takeGaps(Platform::HWAVEIN device);
    void drainDevice(Platform::HWAVEIN device);
    void QueueBuffer();
    void ReleaseBuffer(Platform::WAVEHDR *header);
    void FreeBuffers();
    void FinishDevice(bool deliverPending);
    void recycleBuffer(Platform::WAVEHDR *header, uintptr_t session);
    std::unique_ptr<Platform::TStream> createOutputFile(const QString &path);
    bool askOverwrite(const QString &path);
    Platform::TStream *mp3Output() const;
    void announceMp3Output(const TWaveInEvent &onData);

public:
    // Records the first failure of the recording; later ones are dropped.
    void noteFailure(const QString &what, const QString &reason);

private:
    std::unique_ptr<Platform::MessageWindow> FHandle;
    Platform::HWAVEIN *FWaveID = nullptr;
    int32_t FDataSize = 0;
    int32_t FRecBufferSize = 4;
    TWaveInEvent FOnData;
    BOOL32 FActive = kFalse;
    BOOL32 FPause = kFalse;
    Platform::WAVEFORMATEX FFormat;
    uint32_t FChannels = 2;
    QList<Platform::WAVEHDR *> FHeaderList;
    LMODE FMp3Mode = STEREO;
    lQUALITY FMp3Quality = NORMAL;
    uint32_t FMp3BitRate = 128;
    uint32_t FMp3MaxBitRate = 320;
    BOOL32 FMp3Private = kFalse;
    BOOL32 FMp3CRC = kTrue;
    BOOL32 FMp3CopyRight = kFalse;
    BOOL32 FMp3Original = kFalse;
    BOOL32 FMp3WriteVBRHeader = kFalse;
    BOOL32 FMp3EnableVBR = kFalse;
    LVBRQUALITY FMp3VBRQuality = v4;
    TOutType FOutType = WAVBuffer;
    int32_t FEncBufferSize = 0;
    QString FFileName;
    std::unique_ptr<Platform::TStream> Ofs;
    std::unique_ptr<Platform::TMemoryStream> Oms;
    std::unique_ptr<Platform::TMemoryStream> Ebs;
    int32_t Ebc = 0;

    // Ours: the device session whose notifications are this recording's,
    // the failure of the recording, the file being written, and guards for
    // Close called from inside the data event.
    uintptr_t FSession = 0;
    QString FLastFailure;
    QString FOutputPath;
    bool FClosing = false;
    bool FFinishing = false; // the output is being finished (Open is refused)
    Platform::WAVEHDR *FBlockInProgress = nullptr;
    bool *FDestroyedFlag = nullptr;

    Platform::WaveInTap FOnSound;
    TFailureEvent FOnFailure;
    TGapEvent FOnGap;
    QStringList FFailures;
    QList<TGap> FGaps;
    uint64_t FRecordedFrames = 0;

    // The input source: asked for, and actually opened.
    QString FSourceName;
    Platform::WaveInSource FSource;
    uint64_t FDroppedBytes = 0;
    bool FDraining = false; // Close is handing the device's backlog on

    // A block from the device is encoded a piece at a time, one piece per
    // message of the hidden window, so that no one message holds the GUI
    // thread for a whole second of encoding. The pieces go into the running
    // encoder stream in order, so the bytes are those of the whole block;
    // the block's end (the batch's write and sync, OnData) follows its last
    // piece. The block waits here, copied, so that its buffer goes back to
    // the device at once; the next block to arrive finishes it first.
    struct TWaitingBlock
    {
        QByteArray data;
        qsizetype encoded = 0;
        TWaveInEvent onData; // as it stood when the block arrived
        uint64_t serial = 0; // blocks are finished in this order
        // Read when the block's encoding begins, so the whole block is kept
        // or dropped, and its end counted, by one value of EncBufferSize.
        int32_t encBufferSize = 0;
        bool keep = false;
    };
    bool encodesInPieces() const;
    // Returns the failure of an earlier block's end that came after this
    // block was taken in; a failure of its own is thrown.
    std::exception_ptr acceptBlock(const void *block, int32_t count);
    void encodePiece(bool postRest);
    // Every waiting block, in order, whatever the OnData of one of them does;
    // the first failure is thrown once all are done.
    void finishPieces();
    void handlePieceMessage(Platform::TMessage &message);
    static constexpr unsigned kEncodePieceMessage = 0x8001; // the hidden window's own
    std::deque<TWaitingBlock> FWaiting;
    uint64_t FLastSerial = 0;
    bool FPiecePosted = false;

    // Writing: the encoded bytes of the batch in progress wait in Ebs; bytes
    // that the file has not taken yet wait in FPending, in order; the file
    // keeps its name or gets it back.
    void encodeIntoBatch(const void *block, int32_t count);
    void endMp3Block(const TWaveInEvent &onData, int32_t encBufferSize);
    void deliverBatch();
    void writeToFile(const void *bytes, int64_t count);
    void keepFileName();
    void finishFileWrites(const QString &kind);
    void noteWrittenAgain();
    void finishOutputOfKind();
    QString fileKind() const;
    std::unique_ptr<Platform::TPendingWrites> FPending;
    bool FWriteHeld = false;    // bytes wait since a write came up short
    bool FHeldReadOnly = false; // ... because the file system went read-only
    double FDroppedBefore = 0;  // seconds dropped when they began to wait
    bool FDropNoted = false;    // the bound of FPending was reached
    int FNameLosses = 0;        // times the file lost its name
    bool FNameLost = false;     // lost and not given back yet
    int FKeepTrouble = 0;       // the kinds of loss met (bits of TStream::Keeping)
    int64_t FWrittenSize = 0;   // what the MP3 file was written with, at the stop
    QString FWrittenSha256;
    QStringList FHarmless; // failures noted that lose nothing once made good
    void noteNameOutcome();
    bool handOverLateWrites();
    bool FKeepsLateWrites = false;
    std::shared_ptr<TLateWrite> FLateWrite;
};
