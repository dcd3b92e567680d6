// Program entry: application object, title, theme, the two windows, the loop.

#include "app/ExamWindow.h"
#include "app/LoginDialog.h"
#include "app/Startup.h"
#include "app/StartupProbe.h"
#include "app/WindowLook.h"
#include "platform/SignalWatcher.h"
#include "platform/StyleManager.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>

int main(int argc, char *argv[])
{
    rememberCommandLine(argc, argv);
    QApplication application(argc, argv);
    initializeApplication();
    Platform::StyleManager::trySetStyle(QStringLiteral("Ruby Graphite"));

    TForm8 examWindow;
    Form8 = &examWindow;
    Tfrmlogin loginDialog(&examWindow);
    frmlogin = &loginDialog;
    installStartupProbe(&loginDialog);

    // Killed politely while recording, the program still finishes the file.
    Platform::SignalWatcher signalWatcher([&examWindow](int) { examWindow.terminateOnSignal(); });

    // Shown from inside the loop: a termination request made by the show hook
    // (login cancelled) must find the loop running to end it.
    QTimer::singleShot(0, &examWindow, [&examWindow] { examWindow.show(); });
    // The icon follows once the login dialog is up: reading it first would
    // only hold the dialog back.
    QTimer::singleShot(0, &application, [] { QApplication::setWindowIcon(WindowLook::programIcon()); });
    const int result = application.exec();
    frmlogin = nullptr;
    Form8 = nullptr;
    return result;
}
