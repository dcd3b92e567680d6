#include "app/WindowLook.h"

#include <QGuiApplication>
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

QPixmap logo()
{
    return QPixmap(QStringLiteral(":/images/logo.png"));
}

QPixmap microphone()
{
    return QPixmap(QStringLiteral(":/images/microphone.png"));
}

QPixmap programIcon()
{
    return QPixmap(QStringLiteral(":/images/icon.png"));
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
    p->setObjectName(name);
    p->setAttribute(Qt::WA_TranslucentBackground);
    p->setScaledContents(true);
    p->setPixmap(pixmap);
    p->setGeometry(rect);
    return p;
}

QPushButton *button(QWidget *parent, const QString &name, const QString &text, const QRect &rect)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setGeometry(rect);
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
