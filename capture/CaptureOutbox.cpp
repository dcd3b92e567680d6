#include "capture/CaptureOutbox.h"

#include "platform/CaptureTimeline.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>

namespace Platform {

using namespace CaptureWire;

CaptureOutbox::CaptureOutbox(int socket, uint64_t keptSeconds, std::function<void()> peerGone)
    : m_socket(socket), m_keptSeconds(keptSeconds), m_peerGone(std::move(peerGone))
{
}

void CaptureOutbox::setFormat(const WAVEFORMATEX &format)
{
    std::lock_guard lock(m_mutex);
    m_limit = uint64_t(format.nAvgBytesPerSec) * m_keptSeconds;
}

void CaptureOutbox::deliver(const void *data, size_t count)
{
    std::lock_guard lock(m_mutex);
    if (m_dataBytes + uint64_t(m_batch.size()) + count > m_limit) {
        // As much as the bound allows waits already: the rest is kept as
        // time, as the recorder's own device does when it has no room.
        batchLocked();
        silenceLocked(count, GapCause::programFull());
        return;
    }
    m_batch.append(static_cast<const char *>(data), qsizetype(count));
}

void CaptureOutbox::flush(int64_t capturedNs)
{
    std::lock_guard lock(m_mutex);
    m_batchCapturedNs = capturedNs;
    batchLocked();
    m_batchCapturedNs = 0;
    sendLocked();
}

void CaptureOutbox::silence(size_t count, const QString &cause)
{
    std::lock_guard lock(m_mutex);
    batchLocked();
    silenceLocked(count, cause);
    sendLocked();
}

void CaptureOutbox::fail(const QString &reason)
{
    say(Type::Fail, Writer().text(reason).bytes());
}

void CaptureOutbox::reply(MMRESULT result, const QString &reason)
{
    say(Type::Reply, Writer().u32(result).text(reason).bytes());
}

void CaptureOutbox::source(const WaveInSource &source)
{
    say(Type::Source, Writer().u32(source.monitor ? 1 : 0).text(source.name).text(source.description).bytes());
}

void CaptureOutbox::sendAll()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_ready.wait(lock, [this] { return (m_waiting && !m_queue.empty()) || m_closed; });
        if (m_queue.empty()) {
            if (m_closed)
                return;
            m_waiting = false;
            continue;
        }
        // Taken out of the queue, so nothing is added to it meanwhile;
        // m_sending keeps the other threads from sending past it.
        Message message = std::move(m_queue.front());
        m_queue.pop_front();
        m_sending = true;
        lock.unlock();
        const bool sent = sendRest(message);
        lock.lock();
        m_sending = false;
        m_dataBytes -= message.dataBytes;
        if (!sent)
            peerGoneLocked();
        if (m_queue.empty())
            m_waiting = false;
    }
}

// Nobody is left to send to: what waits is dropped.
void CaptureOutbox::peerGoneLocked()
{
    m_peerGone();
    m_queue.clear();
    m_dataBytes = 0;
}

void CaptureOutbox::close()
{
    std::lock_guard lock(m_mutex);
    batchLocked();
    m_closed = true;
    m_waiting = true;
    m_ready.notify_all();
}

QByteArray CaptureOutbox::encoded(const Message &m)
{
    QByteArray bytes = Writer().u32(uint32_t(m.type)).u32(uint32_t(m.payload.size())).bytes();
    bytes.append(m.payload);
    return bytes;
}

bool CaptureOutbox::sendRest(const Message &message)
{
    const QByteArray bytes = encoded(message);
    qsizetype at = message.sent;
    while (at < bytes.size()) {
        const ssize_t n = ::send(m_socket, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
    }
    return true;
}

void CaptureOutbox::say(Type type, const QByteArray &payload)
{
    std::lock_guard lock(m_mutex);
    batchLocked();
    m_queue.push_back({type, payload, 0, 0, 0, {}});
    sendLocked();
}

// The sound gathered since the last message becomes one. While messages
// wait, it joins the last waiting one, up to a mebibyte.
void CaptureOutbox::batchLocked()
{
    if (m_batch.isEmpty())
        return;
    const uint64_t bytes = uint64_t(m_batch.size());
    m_dataBytes += bytes;
    // When the message's last sound was captured, on the shared clock; not
    // known (a batch cut short by a gap), it was read just now.
    const uint64_t capturedNs =
        m_batchCapturedNs != 0
            ? uint64_t(m_batchCapturedNs)
            : uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
    if (!m_queue.empty() && m_queue.back().type == Type::Data && m_queue.back().sent == 0 &&
        m_queue.back().payload.size() + m_batch.size() <= (1 << 20)) {
        m_queue.back().payload.append(m_batch);
        std::memcpy(m_queue.back().payload.data(), &capturedNs, sizeof capturedNs);
        m_queue.back().dataBytes += bytes;
    } else {
        m_queue.push_back({Type::Data, Writer().u64(capturedNs).bytes() + m_batch, 0, bytes, 0, {}});
    }
    m_batch.clear();
}

void CaptureOutbox::silenceLocked(size_t count, const QString &cause)
{
    // A gap that goes on grows the message still waiting, not the queue.
    if (!m_queue.empty() && m_queue.back().type == Type::Silence && m_queue.back().sent == 0 &&
        m_queue.back().cause == cause) {
        Message &last = m_queue.back();
        last.silence += count;
        last.payload = Writer().u64(last.silence).text(cause).bytes();
        return;
    }
    m_queue.push_back({Type::Silence, Writer().u64(count).text(cause).bytes(), 0, 0, count, cause});
}

// Sends what the socket takes without waiting; the rest is left to the
// sending thread.
void CaptureOutbox::sendLocked()
{
    if (m_sending || m_waiting)
        return;
    while (!m_queue.empty()) {
        Message &front = m_queue.front();
        const QByteArray bytes = encoded(front);
        const ssize_t n = ::send(m_socket, bytes.constData() + front.sent, size_t(bytes.size() - front.sent),
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        if (n <= 0) {
            peerGoneLocked();
            return;
        }
        front.sent += n;
        if (front.sent < bytes.size())
            break;
        m_dataBytes -= front.dataBytes;
        m_queue.pop_front();
    }
    if (!m_queue.empty()) {
        m_waiting = true;
        m_ready.notify_all();
    }
}

} // namespace Platform
