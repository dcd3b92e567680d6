/*
 * Two probes switched on by environment variables, each doing nothing when its variable is unset
 * or empty. One reports the exam duration and ends the process as soon as the login dialog is
 * shown; the other logs how late the GUI thread's event loop serves a 10 ms timer.
 */
#include "app/StartupProbe.h"

#include "app/ExamDuration.h"
#include "app/ExamWindow.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QTimer>
#include <QLabel>
#include <QWidget>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

class Probe : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            const QByteArray display = Form8 ? Form8->lbltesttime->text().toUtf8() : QByteArray();
            std::printf("duration %d [%s]\nshown\n", ExamMinutes, display.constData());
            // _exit skips the stdio clean-up, so unflushed output would be lost when stdout is a
            // pipe.
            std::fflush(stdout);
            ::_exit(0);
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void installStartupProbe(QWidget *loginDialog)
{
    if (qEnvironmentVariableIsEmpty("OER_EXIT_WHEN_LOGIN_SHOWN"))
        return;
    // The dialog owns the filter, which therefore goes when the dialog does.
    loginDialog->installEventFilter(new Probe(loginDialog));
}

void installStallProbe()
{
    const QString path = qEnvironmentVariable("OER_STALL_LOG");
    if (path.isEmpty())
        return;
    // Owned by the application: ends with it.
    struct Stalls : QObject
    {
        using QObject::QObject;
        QFile log;
        QTimer timer{this};
        QElapsedTimer sinceTick;
        QElapsedTimer sinceLine;
        qint64 longestLateNs = 0;
    };
    auto *stalls = new Stalls(QCoreApplication::instance());
    stalls->log.setFileName(path);
    if (!stalls->log.open(QIODevice::WriteOnly | QIODevice::Append)) {
        delete stalls;
        return;
    }
    constexpr int kTickMs = 10;
    // Qt's default coarse timer may drift by some percent, which would be counted as stall.
    stalls->timer.setTimerType(Qt::PreciseTimer);
    stalls->timer.setInterval(kTickMs);
    QObject::connect(&stalls->timer, &QTimer::timeout, stalls, [stalls] {
        // The first tick has no predecessor to measure from. After that, a gap of 35 ms counts as
        // 25 ms late; early ticks never lower the maximum.
        if (stalls->sinceTick.isValid())
            stalls->longestLateNs =
                std::max(stalls->longestLateNs, stalls->sinceTick.nsecsElapsed() - kTickMs * 1000000LL);
        stalls->sinceTick.start();
        if (stalls->sinceLine.elapsed() >= 1000) {
            // One line holds the epoch time in milliseconds, a tab and the longest lateness since
            // the previous line, in milliseconds.
            stalls->log.write(QByteArray::number(QDateTime::currentMSecsSinceEpoch()) + '\t' +
                              QByteArray::number(double(stalls->longestLateNs) / 1e6, 'f', 1) + '\n');
            stalls->log.flush();
            stalls->longestLateNs = 0;
            stalls->sinceLine.start();
        }
    });
    // Started before the timer, because the first tick already reads its elapsed time.
    stalls->sinceLine.start();
    stalls->timer.start();
}
