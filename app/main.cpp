// Program entry: application object, title, theme, the two windows, the loop.

#include "app/ExamWindow.h"
#include "app/LoginDialog.h"
#include "app/Startup.h"
#include "platform/StyleManager.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    initializeApplication();
    Platform::StyleManager::trySetStyle(QStringLiteral("Ruby Graphite"));

    TForm8 examWindow;
    Form8 = &examWindow;
    Tfrmlogin loginDialog(&examWindow);
    frmlogin = &loginDialog;

    examWindow.show();
    const int result = application.exec();
    frmlogin = nullptr;
    Form8 = nullptr;
    return result;
}
