#include "app/LoginDialog.h"

#include "app/WindowLook.h"
#include "platform/Application.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <limits>

Tfrmlogin *frmlogin = nullptr;

namespace {

bool isEnter(const QKeyEvent *event)
{
    return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

// The character a key press types, as a key handler sees it: Enter is
// character 13 whatever the platform puts in the event's text.
bool typedCharacter(const QKeyEvent *event, QChar &key)
{
    if (isEnter(event)) {
        key = QChar(13);
        return true;
    }
    if (event->text().isEmpty())
        return false;
    key = event->text().at(0);
    return true;
}

} // namespace

Tfrmlogin::Tfrmlogin(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("frmlogin"));
    setWindowTitle(QStringLiteral("LOGIN"));
    // A fixed dialog frame: a close box and no minimise, maximise or help.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(645, 270);
    setFont(WindowLook::formFont());
    createControls();
    wireControls();
}

void Tfrmlogin::createControls()
{
    lblno = WindowLook::label(this, QStringLiteral("lblno"), QStringLiteral("考号："), {120, 107, 48, 16});
    Label1 = WindowLook::label(this, QStringLiteral("Label1"), QStringLiteral("姓名："), {120, 139, 48, 16});
    Image = WindowLook::picture(this, QStringLiteral("Image"), WindowLook::logo(), {472, 8, 165, 61});

    txtno = new QLineEdit(this);
    txtno->setObjectName(QStringLiteral("txtno"));
    txtno->setGeometry(216, 99, 258, 24);
    txtname = new QLineEdit(this);
    txtname->setObjectName(QStringLiteral("txtname"));
    txtname->setGeometry(216, 136, 258, 24);
    // Both boxes take text of any length.
    txtno->setMaxLength(std::numeric_limits<int>::max());
    txtname->setMaxLength(std::numeric_limits<int>::max());

    cmdok = WindowLook::button(this, QStringLiteral("cmdok"), QStringLiteral("确定"), {120, 200, 97, 33});
    cmdreset = WindowLook::button(this, QStringLiteral("cmdreset"), QStringLiteral("重填"), {251, 200, 97, 33});
    Button1 = WindowLook::button(this, QStringLiteral("Button1"), QStringLiteral("取消"), {378, 200, 97, 33});

    // No default button: Enter in an edit box must never end the dialog.
    for (QPushButton *b : {cmdok, cmdreset, Button1}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    // Labels and the picture take no focus; the order is the boxes, then the
    // buttons.
    setTabOrder(txtno, txtname);
    setTabOrder(txtname, cmdok);
    setTabOrder(cmdok, cmdreset);
    setTabOrder(cmdreset, Button1);
    txtno->setFocus();
}

void Tfrmlogin::wireControls()
{
    txtno->installEventFilter(this);
    txtname->installEventFilter(this);

    connect(cmdok, &QPushButton::clicked, this, [this] { done(Platform::mrOk); });
    connect(cmdreset, &QPushButton::clicked, this, [this] { cmdresetClick(); });
    // The result is set before the handler runs; the modal loop sees it after.
    connect(Button1, &QPushButton::clicked, this, [this] {
        setResult(Platform::mrCancel);
        cmdresetClick();
        done(Platform::mrCancel);
    });
}

int Tfrmlogin::ShowModal()
{
    WindowLook::centreOnScreen(this);
    txtno->setFocus();
    const int result = exec();
    // A termination request ends the modal loop with no button pressed.
    hide();
    return result == Platform::mrOk ? Platform::mrOk : Platform::mrCancel;
}

void Tfrmlogin::cmdresetClick()
{
    txtno->clear();
    txtname->clear();
}

void Tfrmlogin::txtnoKeyPress(QChar &Key)
{
    if (Key == QChar(13) && !txtno->text().isEmpty())
        txtname->setFocus();
}

void Tfrmlogin::txtnameKeyPress(QChar &Key)
{
    if (Key == QChar(13) && !txtname->text().isEmpty())
        cmdok->setFocus();
}

void Tfrmlogin::reject()
{
    done(Platform::mrCancel);
}

bool Tfrmlogin::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QDialog::eventFilter(watched, event);
    auto *keyEvent = static_cast<QKeyEvent *>(event);

    if (watched == txtno || watched == txtname) {
        QChar key;
        if (typedCharacter(keyEvent, key)) {
            try {
                if (watched == txtno)
                    txtnoKeyPress(key);
                else
                    txtnameKeyPress(key);
            } catch (const std::exception &e) {
                Platform::Application::handleException(e);
            }
        }
        return false; // the key goes on to the box
    }
    return QDialog::eventFilter(watched, event);
}

void Tfrmlogin::keyPressEvent(QKeyEvent *event)
{
    // Escape presses "取消", which also clears the boxes.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        Button1->click();
        return;
    }
    QDialog::keyPressEvent(event);
}
