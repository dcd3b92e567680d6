/*
 * Turns MP3 recordings into block-by-block peaks and RMS levels, and finds the long silences in
 * those levels. profileMp3 decodes one file through mpg123 and hands its levels to findSilences;
 * columns later shrinks the peaks to a drawing's width. DecodePool runs profileMp3 on several
 * threads: add reserves a result slot and queues its index with the path, a worker fills the slot,
 * and finish waits for the workers before giving the results out in slot order.
 */
#include "tools/roster/Sound.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mpg123.h>
#include <mutex>
#include <thread>
#include <vector>

namespace Roster {

namespace {

struct HandleDeleter
{
    void operator()(mpg123_handle *h) const
    {
        mpg123_close(h);
        mpg123_delete(h);
    }
};

bool initialise()
{
    // A function-local static is initialised once even when threads race here, and a failure is
    // remembered as well.
    static const bool ok = mpg123_init() == MPG123_OK;
    return ok;
}

} // namespace

QList<Span> findSilences(const QList<float> &levels, double blockSeconds, double thresholdDb, double minSeconds)
{
    // Levels are amplitudes, so the divisor is 20: -50 dB becomes about 0.00316 of full scale.
    const float threshold = float(std::pow(10.0, thresholdDb / 20.0));
    QList<Span> out;
    qsizetype start = -1;
    // Runs one step past the last block, which counts as not quiet, so that a silence lasting to
    // the end is closed and reported too.
    for (qsizetype i = 0; i <= levels.size(); ++i) {
        const bool quiet = i < levels.size() && levels[i] < threshold;
        if (quiet && start < 0)
            start = i;
        if (!quiet && start >= 0) {
            const double length = double(i - start) * blockSeconds;
            // The small tolerance keeps rounding from dropping a stretch of exactly the minimum,
            // such as 60 blocks of 0.05 s against 3 s.
            if (length >= minSeconds - 1e-9)
                out.append({double(start) * blockSeconds, length, {}});
            start = -1;
        }
    }
    return out;
}

SoundProfile profileMp3(const QString &path)
{
    SoundProfile p;
    if (!initialise()) {
        p.error = QStringLiteral("解码库无法初始化");
        return p;
    }
    int err = MPG123_OK;
    std::unique_ptr<mpg123_handle, HandleDeleter> h(mpg123_new(nullptr, &err));
    if (!h) {
        p.error = QStringLiteral("解码库无法初始化");
        return p;
    }
    // 16-bit output takes mpg123's fastest synthesis; peaks need no more.
    mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Clears the accepted formats, then allows each rate in signed 16-bit alone, because the read
    // buffer below is taken as qint16.
    mpg123_format_none(h.get());
    const long *rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i)
        mpg123_format(h.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open(h.get(), QFile::encodeName(path).constData()) != MPG123_OK) {
        p.error = QStringLiteral("无法打开录音");
        return p;
    }
    long rate = 0;
    int channels = 0, encoding = 0;
    std::vector<qint16> buffer(32 * 1024);
    qint64 frames = 0, inBlock = 0, blockFrames = 0;
    // The block so far, in whole sample values: the louder channel's peak
    // and the sum of its squares.
    int peak = 0;
    quint64 sum = 0;
    // Needs inBlock above 0, as it divides by it. A sample of -32768 gives a peak of exactly 1.0.
    auto endBlock = [&] {
        p.peaks.append(std::min(float(peak) / 32768.0f, 1.0f));
        p.levels.append(float(std::sqrt(double(sum) / double(inBlock)) / 32768.0));
        frames += inBlock;
        inBlock = 0;
        peak = 0;
        sum = 0;
    };
    for (;;) {
        size_t done = 0;
        const int r = mpg123_read(h.get(), reinterpret_cast<unsigned char *>(buffer.data()),
                                  buffer.size() * sizeof(qint16), &done);
        // mpg123 reports the format before the first sound, which sets channels and blockFrames
        // for the loop below. At 44100 Hz a block is 2205 frames.
        if (r == MPG123_NEW_FORMAT) {
            mpg123_getformat(h.get(), &rate, &channels, &encoding);
            blockFrames = std::max<qint64>(1, qint64(std::lround(double(rate) * kBlockSeconds)));
            continue;
        }
        // Counted before r is examined, so samples delivered together with the end of the file or
        // an error still enter the blocks.
        const qint64 count = channels > 0 ? qint64(done / sizeof(qint16)) / channels : 0;
        for (qint64 f = 0; f < count;) {
            // Up to the end of the block, in one tight loop the compiler can
            // vectorise: this runs for every sample of the recording.
            const qint64 n = std::min(count - f, blockFrames - inBlock);
            const qint16 *s = buffer.data() + f * channels;
            if (channels == 2) {
                for (qint64 k = 0; k < n; ++k) {
                    // Widened to int before abs, since 32768 does not fit a qint16; its square,
                    // 2^30, still fits an int.
                    const int a = std::max(std::abs(int(s[2 * k])), std::abs(int(s[2 * k + 1])));
                    peak = std::max(peak, a);
                    sum += quint64(a * a);
                }
            } else {
                for (qint64 k = 0; k < n; ++k) {
                    const int a = std::abs(int(s[k * channels]));
                    peak = std::max(peak, a);
                    sum += quint64(a * a);
                }
            }
            f += n;
            inBlock += n;
            if (inBlock == blockFrames)
                endBlock();
        }
        if (r == MPG123_DONE)
            break;
        if (r != MPG123_OK) {
            p.error =
                QStringLiteral("录音无法解码（") + QString::fromUtf8(mpg123_strerror(h.get())) + QStringLiteral("）");
            return p;
        }
    }
    // The last block is usually shorter; its RMS is taken over the frames it really has.
    if (inBlock > 0)
        endBlock();
    if (frames == 0 || rate <= 0) {
        p.error = QStringLiteral("不是可解码的 MP3 录音");
        return p;
    }
    p.decoded = true;
    p.seconds = double(frames) / double(rate);
    p.silences = findSilences(p.levels, kBlockSeconds);
    return p;
}

// The mutex guards queue, results and closed. A worker holds it except while waiting or decoding.
struct DecodePool::State
{
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<qsizetype, QString>> queue;
    std::vector<SoundProfile> results;
    bool closed = false;
    std::vector<std::thread> workers;

    void work()
    {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return closed || !queue.empty(); });
            // Awake with an empty queue means closed. Paths still queued at closing are decoded
            // first.
            if (queue.empty())
                return;
            auto [index, path] = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            SoundProfile p = profileMp3(path);
            lock.lock();
            // Stored by index under the lock, because add may have grown the vector and moved its
            // elements during the decoding.
            results[size_t(index)] = std::move(p);
        }
    }

    // Runs from finish and again from the destructor; joinable() makes the second pass harmless.
    // The lock is released before joining, as the workers need it to end.
    void close()
    {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        wake.notify_all();
        for (std::thread &t : workers)
            if (t.joinable())
                t.join();
    }
};

DecodePool::DecodePool(int threads) : m_state(std::make_unique<State>())
{
    // hardware_concurrency() may return 0 when the number is unknown, hence the floor of one.
    if (threads <= 0)
        threads = int(std::max(1u, std::thread::hardware_concurrency()));
    initialise(); // once, before the threads
    // The threads hold a bare pointer to State, which stays valid because the destructor joins
    // them before m_state is freed.
    for (int t = 0; t < threads; ++t)
        m_state->workers.emplace_back([s = m_state.get()] { s->work(); });
}

DecodePool::~DecodePool()
{
    m_state->close();
}

// Slot and queue entry are made under one lock, so the index matches the order of adding. After
// finish a path is dropped silently.
void DecodePool::add(const QString &path)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->closed)
            return;
        m_state->results.emplace_back();
        m_state->queue.emplace_back(qsizetype(m_state->results.size() - 1), path);
    }
    m_state->wake.notify_one();
}

QList<SoundProfile> DecodePool::finish()
{
    // With all workers joined, results can be moved out without the lock.
    m_state->close();
    return QList<SoundProfile>(std::make_move_iterator(m_state->results.begin()),
                               std::make_move_iterator(m_state->results.end()));
}

QList<float> columns(const QList<float> &peaks, int count)
{
    QList<float> out(count, 0.0f);
    if (peaks.isEmpty() || count <= 0)
        return out;
    for (int c = 0; c < count; ++c) {
        const qsizetype from = qsizetype(double(c) * double(peaks.size()) / count);
        // Each column covers at least one peak. 100 peaks in 30 columns give column 1 the peaks 3
        // to 5; 3 peaks in 10 columns repeat each peak over several columns.
        const qsizetype to = std::max(from + 1, qsizetype(double(c + 1) * double(peaks.size()) / count));
        for (qsizetype i = from; i < std::min(to, peaks.size()); ++i)
            out[c] = std::max(out[c], peaks[i]);
    }
    return out;
}

} // namespace Roster
