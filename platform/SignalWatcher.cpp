/*
 * Signal numbers travel through a non-blocking pipe from onSignal to readSignal, which Qt calls
 * from the event loop. The pipe is global because a signal handler receives no object pointer. If
 * it cannot be created, no handlers are installed.
 */
#include "platform/SignalWatcher.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace Platform {

namespace {

int g_pipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void onSignal(int signalNumber)
{
    // write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

SignalWatcher::SignalWatcher(Handler handler, QObject *parent) : QObject(parent), m_handler(std::move(handler))
{
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalWatcher::readSignal);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : kSignals)
        ::sigaction(s, &action, nullptr);
}

SignalWatcher::~SignalWatcher()
{
    // Default actions return before the pipe closes, so onSignal cannot write to a closed
    // descriptor.
    for (int s : kSignals)
        ::signal(s, SIG_DFL);
    if (g_pipe[0] >= 0) {
        ::close(g_pipe[0]);
        ::close(g_pipe[1]);
        g_pipe[0] = g_pipe[1] = -1;
    }
}

void SignalWatcher::readSignal()
{
    unsigned char byte = 0;
    // One activation may cover several signals; the non-blocking read ends the loop once the pipe
    // is empty.
    while (::read(g_pipe[0], &byte, 1) == 1) {
        if (m_handler)
            m_handler(int(byte));
    }
}

} // namespace Platform
