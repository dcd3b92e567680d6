#pragma once

// The desktop session's request to end (log-off, shutdown), as the exam
// window answers it: the Qt session manager in the program, a stand-in in
// tests. GUI thread only.

#include <QSessionManager>

class SessionEndRequest
{
public:
    virtual ~SessionEndRequest() = default;
    // Whether the window may show something to the user now.
    virtual bool allowsInteraction() = 0;
    // The window is done showing things.
    virtual void release() = 0;
    // Asks the session not to end.
    virtual void cancel() = 0;
};

class QtSessionEnd : public SessionEndRequest
{
public:
    explicit QtSessionEnd(QSessionManager &manager) : m_manager(manager) {}
    bool allowsInteraction() override { return m_manager.allowsInteraction(); }
    void release() override { m_manager.release(); }
    void cancel() override { m_manager.cancel(); }

private:
    QSessionManager &m_manager;
};
