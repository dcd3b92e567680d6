#pragma once

#include <QString>
#include <exception>

namespace Platform {

// The one exception type the platform layer raises. It carries the text that
// the default error box shows. Handlers catch it (and std::exception) at the
// event-handler boundary: no exception ever crosses the Qt event loop.
class Error : public std::exception
{
public:
    explicit Error(QString message) : m_message(std::move(message)), m_utf8(m_message.toUtf8()) {}
    const QString &message() const noexcept { return m_message; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    QByteArray m_utf8;
};

// The system's words for an errno value, as the error texts quote them.
QString systemReason(int errnoValue);

} // namespace Platform
