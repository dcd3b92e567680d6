#pragma once

// What a stopped recording still holds in memory because its disk was full
// at the stop: tried again every second while the program runs (also while
// the end-of-exam boxes are open, whose loops run this timer), and, when the
// program ends, for at most 30 s more with the status line saying so. Then
// what never fitted is left out and the exact loss told. GUI thread only.

#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

class QLabel;
class QVBoxLayout;
class TLateWrite;

class LateWrites : public QObject
{
    Q_OBJECT

public:
    // How the late writes of one recording ended.
    struct Outcome
    {
        QString path;
        bool whole = false; // everything reached the file
        double lostSeconds = 0;
        QString note; // for the manifest and the status line
    };
    using Ended = std::function<void(const TLateWrite &write, const Outcome &outcome)>;

    LateWrites(QVBoxLayout *statusArea, QObject *parent, Ended ended);
    ~LateWrites() override;

    void take(std::shared_ptr<TLateWrite> write);
    bool pending() const { return bool(m_write); }
    // The program is about to end: waits for the disk at most kExitWait ms.
    void finishBeforeExit();
    // Ends at once, without waiting (the window is going).
    void abandon();

    static constexpr int kExitWaitMs = 30 * 1000;
    // Tests: a shorter wait at exit (0 restores it).
    static void setExitWaitMs(int ms);

private:
    void retry();
    void end(bool whole, double lost);
    void showWaiting();

    QLabel *m_line = nullptr;
    QTimer m_timer;
    std::shared_ptr<TLateWrite> m_write;
    Ended m_ended;
};
