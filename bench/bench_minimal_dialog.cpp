// The yardstick for start-up: a minimal Qt Widgets program that shows one
// dialog and says "shown" at the moment the program's login dialog does, when
// the dialog receives its show event, then ends at once.

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdio>
#include <unistd.h>

namespace {

class ShownProbe : public QObject
{
protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            std::printf("shown\n");
            std::fflush(stdout);
            ::_exit(0);
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QDialog dialog;
    dialog.setWindowTitle(QStringLiteral("LOGIN"));
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(QStringLiteral("考号："), &dialog));
    dialog.resize(645, 270);
    ShownProbe probe;
    dialog.installEventFilter(&probe);
    // Shown from inside the loop, as the program shows its windows.
    QTimer::singleShot(0, &dialog, [&dialog] { dialog.show(); });
    return app.exec();
}
