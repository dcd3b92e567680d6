#pragma once

// Watches the source the recording uses (PULSE_SOURCE, else the server's
// default source) before the recording starts: a light peak-detecting record
// stream that delivers one peak per 40 ms, and the source's description.
// Nothing it reads goes into a recording.
//
// Threads: start, stop, take and the destructor run on the GUI thread and
// never wait on the server; the sound server's callbacks run on the monitor's
// own main-loop thread and only write the shared snapshot under its mutex.

#include <QString>
#include <memory>

namespace Health {

// Which source and what it is.
struct SourceInfo
{
    QString name;           // the server's name for it; empty until known
    QString description;    // for people
    bool isMonitor = false; // a sink's monitor: it records what is played, not a microphone
};

// The source the program records: PULSE_SOURCE when set, else empty (the
// server's default).
QString chosenSourceName();

class SourceMonitor
{
public:
    SourceMonitor();
    ~SourceMonitor();
    SourceMonitor(const SourceMonitor &) = delete;
    SourceMonitor &operator=(const SourceMonitor &) = delete;

    // Connects and starts watching; returns at once. A running monitor
    // starts over.
    void start();
    void stop();
    bool running() const;

    struct Snapshot
    {
        bool arrived = false; // peaks came since the last take
        double peak = 0.0;    // the highest of them, linear 0..1
        bool sourceKnown = false;
        SourceInfo source;
        QString failure; // why watching stopped ("what: the server's reason"), empty while it works
    };
    // What came since the last take; the source and failure stay.
    Snapshot take();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace Health
