#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <deque>
#include <vector>

namespace Platform {

// A byte stream with a 64-bit size and a position. read and write work at the
// position and return the number of bytes done; a short count is not an error
// by itself, the caller decides what it means. Not thread-safe: a stream is
// used by one thread at a time.
class TStream
{
public:
    virtual ~TStream() = default;

    virtual int64_t size() const = 0;
    virtual void setSize(int64_t newSize) = 0;
    int64_t position() const { return m_position; }
    // Seek from the start; returns the new position.
    int64_t seek(int64_t offset)
    {
        m_position = offset < 0 ? 0 : offset;
        return m_position;
    }
    virtual int64_t read(void *buffer, int64_t count) = 0;
    virtual int64_t write(const void *buffer, int64_t count) = 0;

    // The system's reason for the last short read or write, empty when the
    // stream cannot tell.
    virtual QString lastErrorReason() const { return {}; }
    // The system's error number behind that reason, 0 when there is none.
    virtual int lastErrorCode() const { return 0; }
    // The last write failed because the file system went read-only (an
    // ext4 that remounted itself read-only after an I/O error, a USB stick
    // that locked itself), not because it is full.
    bool fileSystemReadOnly() const;
    // Hands what was written so far to the disk. False on failure, with the
    // reason in lastErrorReason(). Streams in memory have nothing to do.
    virtual bool flushToDisk() { return true; }
    // What became of the file this stream writes, from the outside: still
    // its own under its name, or deleted, renamed away or replaced (the name
    // leads elsewhere), its folder gone, or its bytes no longer those written
    // (overwritten in place). Streams without a name are always Fine.
    enum class Keeping { Fine, NameLost, FolderGone, ContentChanged };
    virtual Keeping keeping() { return Keeping::Fine; }
    bool hasItsName() { return keeping() == Keeping::Fine; }
    // Writes what the stream wrote so far under its name again, as a new file
    // that replaces whatever has the name now (its folder made again when it
    // is gone), and goes on writing there. False, with the reason in
    // lastErrorReason(), when that fails; the stream then goes on writing
    // where it did, and may try again.
    virtual bool restoreName() { return true; }
    // Size and SHA-256 (lower-case hex) of what was written, as written,
    // whatever became of the file since; false when the stream cannot tell.
    virtual bool writtenDigest(int64_t *size, QString *sha256) const
    {
        Q_UNUSED(size);
        Q_UNUSED(sha256);
        return false;
    }

protected:
    int64_t m_position = 0;
};

// A growable stream in memory.
class TMemoryStream : public TStream
{
public:
    int64_t size() const override { return m_data.size(); }
    void setSize(int64_t newSize) override;
    int64_t read(void *buffer, int64_t count) override;
    int64_t write(const void *buffer, int64_t count) override;

    const char *memory() const { return m_data.constData(); }
    void clear()
    {
        m_data.clear();
        m_position = 0;
    }

private:
    QByteArray m_data;
};

// The reason a file cannot be created when another recording holds it.
inline constexpr const char kHeldByAnotherRecorder[] = "Held open by another recording program";

// A file created for reading and writing: an existing file of the same name is
// emptied, and no other opener may lock it while this stream holds it.
// Construction failure throws Error("Cannot create file \"<path>\". <reason>"),
// the reason kHeldByAnotherRecorder when another stream holds the file.
class TFileStream : public TStream
{
public:
    explicit TFileStream(const QString &fileName);
    ~TFileStream() override;
    TFileStream(const TFileStream &) = delete;
    TFileStream &operator=(const TFileStream &) = delete;

    int64_t size() const override;
    void setSize(int64_t newSize) override;
    int64_t read(void *buffer, int64_t count) override;
    int64_t write(const void *buffer, int64_t count) override;
    QString lastErrorReason() const override { return m_lastError; }
    int lastErrorCode() const override { return m_lastCode; }

    const QString &fileName() const { return m_fileName; }
    // fdatasync
    bool flushToDisk() override;
    // The name's device and inode against the open file's; the size and the
    // bytes written since the last look (and the first 4 KiB) against the
    // private copy.
    Keeping keeping() override;
    // Copies what was written (from the private copy, or the open file when
    // there is none) to a temporary file beside the name, syncs it and
    // renames it over the name.
    bool restoreName() override;
    bool writtenDigest(int64_t *size, QString *sha256) const override;

private:
    // Every byte written goes to a private copy too: a file without a name
    // in the same folder (O_TMPFILE, or made and unlinked at once), which
    // nobody else can reach, so that a file overwritten in place can be
    // written again as it was.
    void openPrivateCopy();
    void mirror(const void *buffer, int64_t at, int64_t count);
    bool catchUpCopy();
    bool sameBytes(int64_t from, int64_t to) const;

    void setError(int code);

    QString m_fileName;
    int m_fd = -1;
    QString m_lastError;
    int m_lastCode = 0;
    int m_copy = -1;
    int64_t m_copyFrom = INT64_MAX; // the copy may differ from here on
    int64_t m_end = 0;              // the file's size as written
    int64_t m_checkedTo = 0;
};

// The length in bytes of the MPEG audio layer III frame whose header the four
// bytes are, 0 when they are no such header.
int mp3FrameLength(const uint8_t header[4]);
// The length in seconds of the sound that frame holds, 0 for no such header.
double mp3FrameSeconds(const uint8_t header[4]);

// Bytes bound for a file that the file has not taken yet, in order, so that a
// disk that fills and frees again loses nothing: a short write leaves its rest
// here and the next drain goes on from exactly there. The bytes are seen as
// frames (MPEG audio frames, or PCM sample frames of a fixed size): what is
// dropped when the bound is reached, and what is cut off a file that never
// took its tail, are whole frames, so the file never holds a torn one.
class TPendingWrites
{
public:
    // MPEG audio: frames are found by their headers.
    static TPendingWrites mp3();
    // PCM: frames of frameBytes, bytesPerSecond bytes a second.
    static TPendingWrites pcm(int frameBytes, double bytesPerSecond);

    // The most bytes held (64 MiB: over four hours at 32 kbit/s).
    static constexpr int64_t kDefaultBound = int64_t(64) << 20;
    // Tests: another bound for the writers made from now on (0 restores it).
    static void setBound(int64_t bytes);

    // Holds count more bytes; beyond the bound whole frames are dropped
    // until there is room again.
    void append(const void *data, int64_t count);
    // Writes what out takes at its position, in order. True when nothing is
    // left pending; false after a short write (reason in out).
    bool drain(TStream &out);
    // The file will take nothing more: cuts out back to the end of the last
    // whole frame it holds and forgets the rest. Returns the seconds of sound
    // that never reached the file this way.
    double abandon(TStream &out);

    int64_t pendingBytes() const { return m_kept - m_written; }
    // Pending bytes at most, since the start.
    int64_t mostPending() const { return m_mostPending; }
    // Writes that came up short, since the start.
    int shortWrites() const { return m_shortWrites; }
    // Sound dropped because the bound was reached: how much, and from when
    // (seconds from the start of the stream).
    double droppedSeconds() const { return m_droppedSeconds; }
    double firstDropAt() const { return m_firstDropAt; }
    // Seconds of sound in the bytes appended so far.
    double appendedSeconds() const;
    int64_t bound() const { return m_bound; }

private:
    TPendingWrites() = default;
    // Frame starts (offsets in the appended stream, dropped bytes included)
    // in [from, from + count), found in data.
    void findFrames(const uint8_t *data, int64_t from, int64_t count, std::vector<int64_t> &starts);
    void keep(const uint8_t *data, int64_t count, const std::vector<int64_t> &starts, int64_t streamFrom);
    void drop(const std::vector<int64_t> &starts, int64_t from, int64_t to);
    int64_t lastFrameStartAtOrBefore(int64_t kept) const;
    double secondsOfKeptFrom(int64_t kept) const;
    int64_t firstStart(const std::vector<int64_t> &starts, int64_t lo, int64_t hi) const;
    int64_t lastStart(const std::vector<int64_t> &starts, int64_t lo, int64_t hi) const;

    int64_t m_bound = kDefaultBound;
    int m_pcmFrameBytes = 0; // 0: MPEG audio
    double m_bytesPerSecond = 0;

    // The stream as appended (streamed), what of it is kept, and what of
    // the kept bytes the file has taken. m_buffer holds kept bytes
    // [m_written, m_kept), from m_head on.
    int64_t m_streamed = 0;
    int64_t m_kept = 0;
    int64_t m_written = 0;
    QByteArray m_buffer;
    int64_t m_head = 0;
    bool m_dropping = false;

    // MPEG: where the next frame header is expected in the stream, the bytes
    // of a header cut by the end of an append, frame starts among the kept
    // bytes still needed, and the frames' length in time.
    int64_t m_nextHeader = 0;
    QByteArray m_headerCarry;
    std::deque<int64_t> m_keptFrames;
    std::vector<int64_t> m_chunkFrames;
    int64_t m_framesSeen = 0;
    double m_frameSeconds = 0;

    int64_t m_mostPending = 0;
    int m_shortWrites = 0;
    double m_droppedSeconds = 0;
    double m_firstDropAt = -1;
};

} // namespace Platform
