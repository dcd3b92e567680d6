#include "app/StartupProbe.h"

#include "app/ExamDuration.h"
#include "app/ExamWindow.h"

#include <QEvent>
#include <QLabel>
#include <QWidget>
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
    loginDialog->installEventFilter(new Probe(loginDialog));
}
