#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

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
    // Hands what was written so far to the disk. False on failure, with the
    // reason in lastErrorReason(). Streams in memory have nothing to do.
    virtual bool flushToDisk() { return true; }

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

// A file created for reading and writing: an existing file of the same name is
// emptied, and no other opener may lock it while this stream holds it.
// Construction failure throws Error("Cannot create file \"<path>\". <reason>").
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

    const QString &fileName() const { return m_fileName; }
    // fdatasync
    bool flushToDisk() override;

private:
    QString m_fileName;
    int m_fd = -1;
    QString m_lastError;
};

} // namespace Platform
