#pragma once

// The messages between the program and its capture process over one Unix
// stream socket: a header (type, payload length) and the payload. Both ends
// are the same build on the same machine, so numbers travel in host order.
//
// Program to capture process: Open (the format and the source's name), Start,
// Stop, Reset. Capture process to program: Source (after a good open),
// Reply (to every command, in order, after the sound it delivered while
// carrying it out), Data, Silence (a gap), Fail. A Data payload is the time
// its last sound was captured, by the server's account (u64, ns on
// CLOCK_MONOTONIC, which both processes share; the time it was read when the
// server has not told), then the sound: what the program does with its clock
// must not depend on how long the sound took to reach it.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

namespace Platform::CaptureWire {

enum class Type : uint32_t {
    Open = 1,
    Start,
    Stop,
    Reset,
    Source = 16,
    Reply,
    Data,
    Silence,
    Fail,
};

// No message of ours comes near this; a larger length means the stream is
// out of step.
constexpr uint32_t kMaxPayload = 16u << 20;

// Blocking, restarted after signals. False when the peer has gone or the
// socket failed.
bool send(int fd, Type type, const QByteArray &payload);
bool send(int fd, Type type, const void *payload, size_t length);
bool receive(int fd, Type &type, QByteArray &payload);

constexpr qsizetype kDataHeader = 8;

// Payload fields, appended and taken in order.
class Writer
{
public:
    Writer &u32(uint32_t value);
    Writer &u64(uint64_t value);
    Writer &text(const QString &value);
    const QByteArray &bytes() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

class Reader
{
public:
    explicit Reader(const QByteArray &bytes) : m_bytes(bytes) {}
    uint32_t u32();
    uint64_t u64();
    QString text();
    // False once a field ran past the end: the message was malformed.
    bool ok() const { return m_ok; }

private:
    bool take(void *out, size_t length);

    const QByteArray &m_bytes;
    qsizetype m_at = 0;
    bool m_ok = true;
};

} // namespace Platform::CaptureWire
