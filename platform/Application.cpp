/*
 * Builds each modal box on the stack and passes it through runBox, which logs it, shows it to the
 * test hook and blocks in its event loop. The answer is then read from the button that was
 * clicked, not from what runBox returns. The title, the termination flag and the hook are
 * process-wide state without a lock. Once terminate() has set the flag, boxes are skipped until
 * resetTermination() clears it.
 */
#include "platform/Application.h"

#include "platform/Errors.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

namespace Platform {

namespace {

QString &titleStorage()
{
    static QString title;
    return title;
}

bool g_terminating = false;
Application::BoxHook g_boxHook;

// With OER_BOX_LOG set, every box is also written to that file, one line
// each, so that tests of the real program can see what it told the user.
void logBox(BoxKind kind, const QMessageBox &box)
{
    // Read once, at the first box; changing the variable later has no effect.
    static const QString path = qEnvironmentVariable("OER_BOX_LOG");
    if (path.isEmpty())
        return;
    QFile f(path);
    if (!f.open(QIODevice::Append))
        return;
    // Caption and text go in through one arg() call, so a %3 inside the caption is not taken for a
    // placeholder.
    const QString line = QStringLiteral("%1\t%2\t%3\n").arg(int(kind)).arg(box.windowTitle(), box.text());
    f.write(line.toUtf8());
}

int runBox(QMessageBox &box, BoxKind kind)
{
    if (g_terminating)
        return -1; // a terminating application shows no further box
    logBox(kind, box);
    // Texts carry names and paths typed by candidates: never read them as markup.
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    if (g_boxHook)
        g_boxHook(&box, BoxRecord{kind, box.windowTitle(), box.text()});
    QPointer<QMessageBox> guard(&box);
    const int result = box.exec();
    // terminate() ends the loop without a click, which leaves the box on screen until it is hidden
    // here.
    if (guard)
        box.hide();
    return result;
}

} // namespace

const QString &Application::title()
{
    return titleStorage();
}

void Application::setTitle(const QString &title)
{
    titleStorage() = title;
}

void Application::terminate()
{
    // exit() ends only the loops already running; the flag keeps later code from opening a box
    // whose new loop would hold up the exit.
    g_terminating = true;
    QCoreApplication::exit(0);
}

bool Application::isTerminating()
{
    return g_terminating;
}

void Application::resetTermination()
{
    g_terminating = false;
}

QWidget *Application::boxParent()
{
    return QApplication::activeWindow();
}

int Application::confirm(const QString &text)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), text, QMessageBox::NoButton, boxParent());
    QPushButton *ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    QAbstractButton *cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(cancel);
    runBox(box, BoxKind::Confirmation);
    // With no click, because the box was skipped or its loop was ended, clickedButton() is null
    // and the answer is Cancel.
    return box.clickedButton() == ok ? mrOk : mrCancel;
}

void Application::showMessage(const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, title(), text, QMessageBox::NoButton, boxParent());
    box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    runBox(box, BoxKind::Plain);
}

int Application::messageBox(const QString &text, const QString &caption, unsigned style)
{
    // Only the icon bit of style is looked at: 0x24 gives the question icon, 0x04 none, and both
    // get Yes and No.
    const QMessageBox::Icon icon = (style & MB_ICONQUESTION) ? QMessageBox::Question : QMessageBox::NoIcon;
    QMessageBox box(icon, caption, text, QMessageBox::NoButton, boxParent());
    QPushButton *yes = box.addButton(QStringLiteral("Yes"), QMessageBox::YesRole);
    QAbstractButton *no = box.addButton(QStringLiteral("No"), QMessageBox::NoRole);
    // The first button answers Enter, whatever order the desktop lays the
    // buttons out in.
    box.setDefaultButton(yes);
    box.setEscapeButton(no);
    runBox(box, BoxKind::YesNo);
    return box.clickedButton() == yes ? IDYES : IDNO;
}

void Application::showError(const QString &text)
{
    QMessageBox box(QMessageBox::Critical, title(), text, QMessageBox::NoButton, boxParent());
    box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    runBox(box, BoxKind::Error);
}

void Application::handleException(const std::exception &e)
{
    if (const auto *platformError = dynamic_cast<const Error *>(&e))
        showError(platformError->message());
    else
        showError(QString::fromLocal8Bit(e.what()));
}

void Application::showCloseError(const QString &text)
{
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::NoButton, boxParent());
    box.addButton(QStringLiteral("Close"), QMessageBox::RejectRole);
    runBox(box, BoxKind::StyleError);
}

void Application::setBoxHook(BoxHook hook)
{
    // An empty function removes the hook, as runBox tests it before calling.
    g_boxHook = std::move(hook);
}

} // namespace Platform
