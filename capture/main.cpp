// The capture process: started by the recorder with its end of a socket as
// descriptor 3 and the recorder's process id as its argument. It opens the
// PulseAudio backend as the recorder asks and reads the server all the time;
// what the recorder has not taken yet waits here, in memory, bounded by two
// minutes of sound, so a recorder held for a while (stopped, swapped out)
// finds everything when it runs again. It ends when the recorder closes the
// socket or dies.

#include "capture/CaptureOutbox.h"
#include "capture/CaptureWire.h"
#include "platform/WaveIn.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

using namespace Platform;
using namespace Platform::CaptureWire;

namespace {

constexpr int kSocket = 3;
constexpr uint64_t kKeptSeconds = 120;

bool readFormat(const QByteArray &payload, WAVEFORMATEX &format, QString &sourceName)
{
    Reader in(payload);
    format.wFormatTag = uint16_t(in.u32());
    format.nChannels = uint16_t(in.u32());
    format.nSamplesPerSec = in.u32();
    format.nAvgBytesPerSec = in.u32();
    format.nBlockAlign = uint16_t(in.u32());
    format.wBitsPerSample = uint16_t(in.u32());
    sourceName = in.text();
    return in.ok();
}

} // namespace

int main(int argc, char **argv)
{
    // Ends with the recorder, however the recorder ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Told apart from the recorder in ps and top (the names share their first
    // 15 characters).
    ::prctl(PR_SET_NAME, "oer-capture");
    if (argc != 2 || std::atoll(argv[1]) != qint64(::getppid()))
        return 2;
    // The recorder ends us by closing the socket, after it has taken the last
    // sound; a signal meant for the whole session must not cut that short.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGQUIT, SIG_IGN);
    QCoreApplication::setApplicationName(QStringLiteral("oral-exam-recorder"));

    CaptureOutbox outbox(kSocket, kKeptSeconds, [] { std::_Exit(0); }); // the recorder is gone
    std::thread sender([&outbox] { outbox.sendAll(); });
    std::unique_ptr<WaveInStream> stream;

    Type type{};
    QByteArray payload;
    while (receive(kSocket, type, payload)) {
        switch (type) {
        case Type::Open: {
            WAVEFORMATEX format;
            QString sourceName;
            MMRESULT result = MMSYSERR_INVALPARAM;
            QString reason = QStringLiteral("Malformed request");
            if (stream) {
                result = MMSYSERR_ALLOCATED;
                reason = QStringLiteral("Already open");
            } else if (readFormat(payload, format, sourceName)) {
                outbox.setFormat(format);
                result = MMSYSERR_NOERROR;
                reason.clear();
                stream = pulseAudioBackend().openSource(sourceName, format, outbox, result, reason);
                if (stream)
                    outbox.source(stream->source());
            }
            outbox.reply(result, reason);
            break;
        }
        case Type::Start:
            outbox.reply(stream ? stream->start() : MMSYSERR_INVALHANDLE, QString());
            break;
        case Type::Stop:
            outbox.reply(stream ? stream->stop() : MMSYSERR_INVALHANDLE, QString());
            break;
        case Type::Reset:
            outbox.reply(stream ? stream->reset() : MMSYSERR_INVALHANDLE, QString());
            break;
        default:
            outbox.reply(MMSYSERR_NOTENABLED, QStringLiteral("Unknown request"));
            break;
        }
    }
    // The recorder closed its end: the stream calls the outbox no more once
    // it is gone, and what is left goes out before we end.
    stream.reset();
    outbox.close();
    sender.join();
    return 0;
}
