#pragma once

#include <QObject>
#include <cstdint>
#include <functional>

namespace Platform {

constexpr unsigned WM_QUERYENDSESSION = 0x11;
constexpr unsigned MM_WIM_OPEN = 0x3BE;
constexpr unsigned MM_WIM_CLOSE = 0x3BF;
constexpr unsigned MM_WIM_DATA = 0x3C0;

// A window message: number, two parameters, result.
struct TMessage
{
    unsigned Msg = 0;
    uintptr_t WParam = 0;
    intptr_t LParam = 0;
    intptr_t Result = 0;
};

// The hidden window of a non-visual component. It lives on the GUI thread and
// hands every message posted or sent to it to the component's window
// procedure, one at a time and in posting order. post() may be called from any
// thread; send() and destruction only from the GUI thread. A failure that
// escapes the procedure goes to the application's error box and no further.
class MessageWindow : public QObject
{
public:
    using WindowProc = std::function<void(TMessage &)>;

    explicit MessageWindow(WindowProc proc, QObject *parent = nullptr);

    void post(unsigned msg, uintptr_t wParam, intptr_t lParam);
    intptr_t send(unsigned msg, uintptr_t wParam, intptr_t lParam);
    // Hands every message already posted to this window to the procedure now,
    // in posting order. GUI thread only.
    void dispatchPending();
    // No further message reaches the procedure; for an owner that goes away
    // while one of its messages is being handled (it then deletes the window
    // later).
    void detach() { m_detached = true; }

protected:
    bool event(QEvent *e) override;

private:
    intptr_t dispatch(TMessage &message);

    WindowProc m_proc;
    bool m_detached = false;
};

} // namespace Platform
