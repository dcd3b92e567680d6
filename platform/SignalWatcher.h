#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace Platform {

// Turns SIGTERM, SIGINT and SIGHUP into a call on the GUI thread. The signal
// handler only writes the signal number to a pipe; the event loop reads it and
// calls the handler, so nothing but that write happens inside the handler.
// One instance per process.
class SignalWatcher : public QObject
{
public:
    using Handler = std::function<void(int signalNumber)>;

    explicit SignalWatcher(Handler handler, QObject *parent = nullptr);
    ~SignalWatcher() override;

private:
    void readSignal();

    Handler m_handler;
    QSocketNotifier *m_notifier = nullptr;
};

} // namespace Platform
