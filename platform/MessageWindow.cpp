/*
 * Carries messages to the window procedure by two routes that meet in dispatch(), where the
 * procedure is called. post() queues a copy as a Qt event, which event() unpacks when the loop or
 * dispatchPending() delivers it; send() calls dispatch() directly, so it overtakes messages still
 * queued. dispatch() catches what the procedure throws, which keeps exceptions out of Qt's event
 * delivery.
 */
#include "platform/MessageWindow.h"

#include "platform/Application.h"

#include <QCoreApplication>
#include <QEvent>

namespace Platform {

namespace {

const QEvent::Type kMessageEvent = QEvent::Type(QEvent::registerEventType());

class MessageEvent : public QEvent
{
public:
    explicit MessageEvent(const TMessage &m) : QEvent(kMessageEvent), message(m) {}
    TMessage message;
};

} // namespace

MessageWindow::MessageWindow(WindowProc proc, QObject *parent) : QObject(parent), m_proc(std::move(proc)) {}

void MessageWindow::post(unsigned msg, uintptr_t wParam, intptr_t lParam)
{
    // Qt's queue owns the event from here and deletes it after delivery.
    QCoreApplication::postEvent(this, new MessageEvent(TMessage{msg, wParam, lParam, 0}));
}

intptr_t MessageWindow::send(unsigned msg, uintptr_t wParam, intptr_t lParam)
{
    TMessage m{msg, wParam, lParam, 0};
    return dispatch(m);
}

void MessageWindow::dispatchPending()
{
    QCoreApplication::sendPostedEvents(this, kMessageEvent);
}

bool MessageWindow::event(QEvent *e)
{
    if (e->type() != kMessageEvent)
        return QObject::event(e);
    dispatch(static_cast<MessageEvent *>(e)->message);
    return true;
}

intptr_t MessageWindow::dispatch(TMessage &message)
{
    if (m_detached)
        return 0;
    try {
        m_proc(message);
    } catch (const std::exception &ex) {
        // A result set before the throw is discarded, so send() returns 0.
        message.Result = 0;
        Application::handleException(ex);
    } catch (...) {
        message.Result = 0;
        Application::showError(QStringLiteral("Unknown failure"));
    }
    return message.Result;
}

} // namespace Platform
