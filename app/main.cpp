// Program entry: application object, title, theme, the two windows, the loop.

#include "app/ExamRoom.h"
#include "app/ExamWindow.h"
#include "app/LoginDialog.h"
#include "app/RoomStatus.h"
#include "app/Startup.h"
#include "app/StartupProbe.h"
#include "app/WindowLook.h"
#include "capture/CaptureProcess.h"
#include "delivery/DeliverCommand.h"
#include "platform/SignalWatcher.h"
#include "platform/StyleManager.h"
#include "station/Credentials.h"
#include "station/StationSettings.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <optional>

int main(int argc, char *argv[])
{
    // Delivery alone needs no display: decided before any window exists.
    if (Delivery::isDeliverCommand(argc, argv))
        return Delivery::runDeliverCommand(argc, argv);
    // "--verify", the settings and the sound source come before Qt: the
    // source must be named before any thread or sound stream exists.
    if (const std::optional<int> status = ExamRoom::beforeApplication(argc, argv))
        return *status;
    if (ExamRoom::settings().holdsSecrets)
        Delivery::keepOutOfCoreDumps();
    rememberCommandLine(argc, argv);
    QApplication application(argc, argv);
    // Sound is read by a process of its own, which a held program cannot stall.
    Platform::installCaptureProcess();
    initializeApplication();
    Platform::StyleManager::trySetStyle(QStringLiteral("Ruby Graphite"));
    ExamRoom::prepareStation();

    TForm8 examWindow;
    Form8 = &examWindow;
    Tfrmlogin loginDialog(&examWindow);
    frmlogin = &loginDialog;
    installStartupProbe(&loginDialog);
    installStallProbe();
    // The room's console sees the station live when [room] names a broker.
    RoomStatus roomStatus(examWindow);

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
