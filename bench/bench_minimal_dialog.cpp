// The yardstick for start-up: a minimal Qt Widgets program that shows one
// dialog and quits as soon as it is on screen.

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("LOGIN"));
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("考号："), &dialog));
    dialog.resize(645, 270);
    QTimer::singleShot(0, &dialog, [] {
        std::printf("shown\n");
        std::fflush(stdout);
        QCoreApplication::exit(0);
    });
    dialog.show();
    return app.exec();
}
