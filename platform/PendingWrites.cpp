/*
 * Holds bytes in memory until the output takes them, and once the bound is reached drops sound in
 * whole frames, counting the seconds lost. append() adds to the queue or drops, drain() writes
 * what is queued, and abandon() gives up the rest and trims a torn frame off the output. Two
 * offsets run side by side: stream offsets count all bytes appended, kept offsets only those
 * queued, so they part at the first drop. m_written, m_kept and m_keptFrames are kept offsets;
 * m_nextHeader and the starts handed between the methods are stream offsets.
 */
#include "platform/Streams.h"

#include <QByteArray>
#include <algorithm>

namespace Platform {

// ---- bytes the file has not taken yet --------------------------------------

namespace {

int64_t g_boundOverride = 0;

struct Mp3Header
{
    int length = 0;
    int samples = 0;
    int rate = 0;
};

// An MPEG audio layer III frame header (the only layer the encoder makes).
bool parseHeader(const uint8_t h[4], Mp3Header &out)
{
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return false;
    const int version = (h[1] >> 3) & 3; // 0: MPEG 2.5, 1: reserved, 2: MPEG 2, 3: MPEG 1
    const int layer = (h[1] >> 1) & 3;   // 1: layer III
    const int bitrateIndex = h[2] >> 4;
    const int rateIndex = (h[2] >> 2) & 3;
    // Bitrate index 15 and rate index 3 would read past the tables below. Bitrate index 0 would
    // give an unpadded frame length 0, and findFrames() would never move on.
    if (version == 1 || layer != 1 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3)
        return false;
    static const int kMpeg1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int kMpeg2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static const int kRates[] = {44100, 48000, 32000};
    const bool mpeg1 = version == 3;
    const int kbps = (mpeg1 ? kMpeg1 : kMpeg2)[bitrateIndex];
    out.rate = kRates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    out.samples = mpeg1 ? 1152 : 576;
    // The length includes the header, and the padding bit adds one byte. MPEG 1 at 128 kbps and
    // 44100 Hz: 144 * 128000 / 44100 truncates to 417, or 418 with padding.
    out.length = (mpeg1 ? 144 : 72) * kbps * 1000 / out.rate + ((h[2] >> 1) & 1);
    return true;
}

} // namespace

int mp3FrameLength(const uint8_t header[4])
{
    Mp3Header h;
    return parseHeader(header, h) ? h.length : 0;
}

double mp3FrameSeconds(const uint8_t header[4])
{
    Mp3Header h;
    return parseHeader(header, h) ? double(h.samples) / h.rate : 0.0;
}

// Affects queues made afterwards, since mp3() copies the value into m_bound. Zero or less brings
// back the default.
void TPendingWrites::setBound(int64_t bytes)
{
    g_boundOverride = bytes;
}

TPendingWrites TPendingWrites::mp3()
{
    TPendingWrites w;
    w.m_bound = g_boundOverride > 0 ? g_boundOverride : kDefaultBound;
    return w;
}

TPendingWrites TPendingWrites::pcm(int frameBytes, double bytesPerSecond)
{
    TPendingWrites w = mp3();
    // A nonzero frame size is what marks the queue as PCM in the other methods. Both values are
    // divisors later, hence the floor of 1.
    w.m_pcmFrameBytes = frameBytes > 0 ? frameBytes : 1;
    w.m_bytesPerSecond = bytesPerSecond > 0 ? bytesPerSecond : 1;
    return w;
}

double TPendingWrites::appendedSeconds() const
{
    return m_pcmFrameBytes ? double(m_streamed) / m_bytesPerSecond : double(m_framesSeen) * m_frameSeconds;
}

// Steps from header to header by frame length and lists the stream offsets where frames start. A
// listed start can lie up to three bytes before this append, when its header was split between
// two. A frame longer than the append leaves m_nextHeader beyond the end, and the search goes on
// there next time.
void TPendingWrites::findFrames(const uint8_t *data, int64_t from, int64_t count, std::vector<int64_t> &starts)
{
    const int64_t end = from + count;
    const int64_t carryFrom = from - m_headerCarry.size();
    const auto byteAt = [&](int64_t at) {
        return at < from ? uint8_t(m_headerCarry[qsizetype(at - carryFrom)]) : data[at - from];
    };
    // Where the expected header was cut by the end of the last append, the
    // carry holds its first bytes.
    if (m_nextHeader < carryFrom)
        m_nextHeader = carryFrom;
    while (m_nextHeader + 4 <= end) {
        const uint8_t h[4] = {byteAt(m_nextHeader), byteAt(m_nextHeader + 1), byteAt(m_nextHeader + 2),
                              byteAt(m_nextHeader + 3)};
        Mp3Header header;
        if (parseHeader(h, header)) {
            starts.push_back(m_nextHeader);
            ++m_framesSeen;
            m_frameSeconds = double(header.samples) / header.rate;
            m_nextHeader += header.length;
        } else {
            ++m_nextHeader; // lost step: look for the next header byte by byte
        }
    }
    // At most three bytes of the next header are left over.
    QByteArray carry;
    for (int64_t at = m_nextHeader; at < end; ++at)
        carry.append(char(byteAt(at)));
    m_headerCarry = carry;
}

// First frame start in [lo, hi), or -1. PCM rounds lo up to the frame grid: lo 10 with 4-byte
// frames gives 12.
int64_t TPendingWrites::firstStart(const std::vector<int64_t> &starts, int64_t lo, int64_t hi) const
{
    if (m_pcmFrameBytes) {
        const int64_t g = m_pcmFrameBytes;
        const int64_t s = (lo + g - 1) / g * g;
        return s < hi ? s : -1;
    }
    for (int64_t s : starts)
        if (s >= lo && s < hi)
            return s;
    return -1;
}

// Unlike firstStart(), hi itself counts: a cut exactly where the room ends still fits.
int64_t TPendingWrites::lastStart(const std::vector<int64_t> &starts, int64_t lo, int64_t hi) const
{
    if (hi < lo)
        return -1;
    if (m_pcmFrameBytes) {
        const int64_t g = m_pcmFrameBytes;
        const int64_t s = hi / g * g;
        return s >= lo ? s : -1;
    }
    for (auto it = starts.rbegin(); it != starts.rend(); ++it)
        if (*it >= lo && *it <= hi)
            return *it;
    return -1;
}

void TPendingWrites::keep(const uint8_t *data, int64_t count, const std::vector<int64_t> &starts, int64_t streamFrom)
{
    if (count <= 0)
        return;
    if (m_head > 0 && m_head == m_buffer.size()) {
        m_buffer.resize(0);
        m_head = 0;
    }
    m_buffer.append(reinterpret_cast<const char *>(data), qsizetype(count));
    // Turns stream offsets into kept ones, so m_kept must still be the value from before this
    // batch. Start 1000 with streamFrom 900 and m_kept 500 is stored as 600.
    for (int64_t s : starts)
        if (s >= streamFrom && s < streamFrom + count)
            m_keptFrames.push_back(m_kept + (s - streamFrom));
    m_kept += count;
    m_mostPending = std::max(m_mostPending, pendingBytes());
}

// Only counts the loss of stream range [from, to); no bytes are touched. An MP3 frame counts where
// it starts.
void TPendingWrites::drop(const std::vector<int64_t> &starts, int64_t from, int64_t to)
{
    if (to <= from)
        return;
    double seconds = 0;
    double at = 0;
    if (m_pcmFrameBytes) {
        seconds = double(to - from) / m_bytesPerSecond;
        at = double(from) / m_bytesPerSecond;
    } else {
        int64_t frames = 0;
        int64_t later = 0;
        for (int64_t s : starts) {
            if (s >= from && s < to)
                ++frames;
            if (s >= from)
                ++later;
        }
        seconds = double(frames) * m_frameSeconds;
        // findFrames() has already counted this append's frames, so those from the drop onwards
        // are taken off again to get the time at which it begins.
        at = double(m_framesSeen - later) * m_frameSeconds;
    }
    if (m_firstDropAt < 0)
        m_firstDropAt = at;
    m_droppedSeconds += seconds;
}

void TPendingWrites::append(const void *data, int64_t count)
{
    if (count <= 0)
        return;
    const auto *bytes = static_cast<const uint8_t *>(data);
    const int64_t from = m_streamed;
    const int64_t end = from + count;
    std::vector<int64_t> &starts = m_chunkFrames;
    starts.clear();
    if (!m_pcmFrameBytes) {
        findFrames(bytes, from, count, starts);
        // A header that began in the last append belongs to what was done
        // with that append's tail.
        while (!starts.empty() && starts.front() < from) {
            if (m_dropping)
                m_droppedSeconds += m_frameSeconds;
            else
                m_keptFrames.push_back(m_kept - (from - starts.front()));
            starts.erase(starts.begin());
        }
    }
    m_streamed = end;

    if (m_dropping) {
        // Again from the first frame from which the rest fits.
        const int64_t room = m_bound - pendingBytes();
        const int64_t resume = firstStart(starts, std::max(from, end - room), end);
        if (resume < 0) {
            drop(starts, from, end);
            return;
        }
        drop(starts, from, resume);
        m_dropping = false;
        keep(bytes + (resume - from), end - resume, starts, resume);
        return;
    }
    if (pendingBytes() + count <= m_bound) {
        keep(bytes, count, starts, from);
        return;
    }

    // The bound is reached: keep whole frames up to the last that fits.
    m_dropping = true;
    const int64_t fits = m_written + m_bound - m_kept;
    const int64_t cut = lastStart(starts, from, from + fits);
    if (cut >= 0) {
        keep(bytes, cut - from, starts, from);
        drop(starts, cut, end);
        return;
    }
    // Must precede the truncation below, which covers bytes of earlier appends and adds their
    // seconds separately.
    drop(starts, from, end);
    // None in this append: take back the unwritten tail of the last kept
    // frame, so that the kept bytes end where a frame ends.
    const int64_t back = lastFrameStartAtOrBefore(m_kept);
    // A frame already partly written cannot be taken back here; its beginning has left the buffer.
    if (back >= m_written && back < m_kept) {
        m_droppedSeconds += secondsOfKeptFrom(back);
        m_buffer.truncate(qsizetype(m_head + (back - m_written)));
        while (!m_keptFrames.empty() && m_keptFrames.back() >= back)
            m_keptFrames.pop_back();
        m_kept = back;
    }
}

// True once nothing is left to write. After a short or failed write the rest stays queued for the
// next call.
bool TPendingWrites::drain(TStream &out)
{
    const int64_t want = pendingBytes();
    if (want == 0)
        return true;
    const int64_t done = std::max<int64_t>(0, out.write(m_buffer.constData() + m_head, want));
    m_written += done;
    m_head += done;
    // The frame in which writing stopped stays at the front, because abandon() needs its start.
    // With starts 0, 417, 835 and 500 bytes written, only 0 is removed.
    while (m_keptFrames.size() >= 2 && m_keptFrames[1] <= m_written)
        m_keptFrames.pop_front();
    if (done == want) {
        // Emptied, not freed: the next batch reuses the memory.
        m_buffer.resize(0);
        m_head = 0;
        return true;
    }
    ++m_shortWrites;
    // The written part is cut off only from 1 MiB up, so that not every short write moves the
    // remaining bytes.
    if (m_head >= (int64_t(1) << 20)) {
        m_buffer.remove(0, qsizetype(m_head));
        m_head = 0;
    }
    return false;
}

int64_t TPendingWrites::lastFrameStartAtOrBefore(int64_t kept) const
{
    if (m_pcmFrameBytes)
        return kept / m_pcmFrameBytes * m_pcmFrameBytes;
    for (auto it = m_keptFrames.rbegin(); it != m_keptFrames.rend(); ++it)
        if (*it <= kept)
            return *it;
    // No frame known to start there: nothing to cut by.
    return kept;
}

double TPendingWrites::secondsOfKeptFrom(int64_t kept) const
{
    if (m_pcmFrameBytes)
        return double(m_kept - kept) / m_bytesPerSecond;
    int64_t frames = 0;
    for (int64_t s : m_keptFrames)
        if (s >= kept)
            ++frames;
    return double(frames) * m_frameSeconds;
}

// Returns the seconds lost, including the frame torn by the last write. With starts 0, 417, 835,
// 500 bytes written and 1252 kept, the cut is at 417: the output shrinks by 83 bytes and two
// frames are lost. The output's position must still be where drain() left it.
double TPendingWrites::abandon(TStream &out)
{
    const int64_t cut = std::min(lastFrameStartAtOrBefore(m_written), m_written);
    const double lost = m_kept > cut ? secondsOfKeptFrom(cut) : 0.0;
    if (cut < m_written) {
        try {
            out.setSize(out.position() - (m_written - cut));
        } catch (...) {
            // The torn tail stays; a player drops it.
        }
    }
    m_buffer.resize(0);
    m_head = 0;
    m_keptFrames.clear();
    // Both counters return to the cut, so a later append continues on a frame boundary.
    m_written = m_kept = cut;
    return lost;
}

} // namespace Platform
