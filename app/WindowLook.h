#pragma once

// What the two windows share in their look: the form font, labels that size
// themselves to their text, pictures, buttons. GUI thread only.

#include <QLabel>
#include <QIcon>
#include <QPixmap>
#include <QRect>

class QPushButton;

// A label that keeps its top-left corner and takes the size of its text
// whenever the text changes through this class.
class AutoSizeLabel : public QLabel
{
public:
    using QLabel::QLabel;
    void setText(const QString &text);
};

namespace WindowLook {

// "新宋体" at a character height of 16 pixels; where it is missing, the
// installed CJK font stands in.
QFont formFont();

QPixmap logo();
QPixmap microphone();
QIcon programIcon();

AutoSizeLabel *label(QWidget *parent, const QString &name, const QString &text, const QRect &designed);
// A picture stretched to the given rectangle, with a transparent background.
QLabel *picture(QWidget *parent, const QString &name, const QPixmap &pixmap, const QRect &rect);
// The exam window's microphone, decoded on first paint.
QLabel *microphonePicture(QWidget *parent, const QString &name, const QRect &rect);
// A push button that Enter presses when it has the focus, as the space bar
// does, in a dialog or not.
QPushButton *button(QWidget *parent, const QString &name, const QString &text, const QRect &rect);

// Moves a window so that its frame is centred in its screen's free area.
void centreOnScreen(QWidget *window);

} // namespace WindowLook
