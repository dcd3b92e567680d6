#include "app/WindowLook.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPixmapCache>
#include <QPushButton>
#include <QScreen>

void AutoSizeLabel::setText(const QString &text)
{
    QLabel::setText(text);
    adjustSize();
}

namespace WindowLook {

QFont formFont()
{
    QFont font;
    font.setFamilies({QStringLiteral("新宋体"), QStringLiteral("NSimSun"), QStringLiteral("WenQuanYi Zen Hei"),
                      QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Serif CJK SC")});
    font.setPixelSize(16);
    return font;
}

namespace {

const QString kLogo = QStringLiteral(":/images/logo.png");
const QString kMicrophone = QStringLiteral(":/images/microphone.png");
const QString kIcon = QStringLiteral(":/images/icon.png");

// Both windows show the logo: decode it once.
QPixmap cached(const QString &path)
{
    QPixmap pixmap;
    if (!QPixmapCache::find(path, &pixmap)) {
        pixmap = QPixmap(path);
        QPixmapCache::insert(path, pixmap);
    }
    return pixmap;
}

// A picture decoded when it is first painted. The exam window is painted only
// after the candidate has logged in; decoding its large picture before that
// would hold up the login dialog.
class LazyPicture : public QLabel
{
public:
    LazyPicture(QWidget *parent, const QString &path) : QLabel(parent), m_path(path) {}

protected:
    void paintEvent(QPaintEvent *event) override
    {
        if (pixmap().isNull())
            setPixmap(cached(m_path));
        QLabel::paintEvent(event);
    }

private:
    QString m_path;
};

// Enter on a focused button presses it: the desktop's rule, which Qt keeps
// only for "auto default" buttons, and those exist only in dialogs, where the
// login dialog must turn them off (one would take the Enter typed in an edit
// box). A held key presses once.
class EnterPressesButton : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto *key = static_cast<const QKeyEvent *>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter)
            return false;
        auto *button = static_cast<QPushButton *>(watched);
        if (!key->isAutoRepeat() && button->isEnabled())
            button->click();
        return true;
    }
};

void makePicture(QLabel *p, const QString &name, const QRect &rect)
{
    p->setObjectName(name);
    p->setAttribute(Qt::WA_TranslucentBackground);
    p->setScaledContents(true);
    p->setGeometry(rect);
}

} // namespace

QPixmap logo()
{
    return cached(kLogo);
}

QPixmap microphone()
{
    return cached(kMicrophone);
}

QIcon programIcon()
{
    // Read from the file only when a window system asks for the icon.
    return QIcon(kIcon);
}

AutoSizeLabel *label(QWidget *parent, const QString &name, const QString &text, const QRect &designed)
{
    auto *l = new AutoSizeLabel(parent);
    l->setObjectName(name);
    l->setGeometry(designed);
    l->setText(text);
    return l;
}

QLabel *picture(QWidget *parent, const QString &name, const QPixmap &pixmap, const QRect &rect)
{
    auto *p = new QLabel(parent);
    makePicture(p, name, rect);
    p->setPixmap(pixmap);
    return p;
}

QLabel *microphonePicture(QWidget *parent, const QString &name, const QRect &rect)
{
    auto *p = new LazyPicture(parent, kMicrophone);
    makePicture(p, name, rect);
    return p;
}

QPushButton *button(QWidget *parent, const QString &name, const QString &text, const QRect &rect)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setGeometry(rect);
    b->installEventFilter(new EnterPressesButton(b));
    return b;
}

void centreOnScreen(QWidget *window)
{
    const QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

} // namespace WindowLook
