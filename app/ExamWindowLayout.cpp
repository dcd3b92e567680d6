// The exam window's controls, where they stand, and how they follow the
// window's right edge when it is resized.

#include "app/ExamWindow.h"
#include "app/HealthPanel.h"
#include "app/WindowLook.h"

#include <QFrame>
#include <QProgressBar>
#include <QPushButton>
#include <cmath>

namespace {

// The client width the positions below were laid out for.
constexpr int kDesignedWidth = 688;

const QRect kImage1{422, 8, 512, 512};
const QRect kLbltime{255, 256, 64, 16};
const QRect kProgressBar1{49, 234, 446, 16};
const QRect kCmdend{351, 280, 144, 52};
// Ours, under the buttons, as wide as the progress bar and stretching with it.
const QRect kHealthPanel1{49, 344, 446, 140};

} // namespace

void TForm8::createControls()
{
    // Pictures, labels and the bevel first, in drawing order: a later one
    // covers an earlier one. The buttons and the bar come last and lie above.
    Image1 = WindowLook::microphonePicture(this, QStringLiteral("Image1"), kImage1);
    lblname = WindowLook::label(this, QStringLiteral("lblname"), QStringLiteral("考生姓名信息"), {193, 152, 96, 16});
    lblno = WindowLook::label(this, QStringLiteral("lblno"), QStringLiteral("考生考号信息"), {193, 120, 96, 16});
    // The candidate's own text, shown as entered: a name like "<b>王</b>" is not markup.
    lblname->setTextFormat(Qt::PlainText);
    lblno->setTextFormat(Qt::PlainText);
    lbltime = WindowLook::label(this, QStringLiteral("lbltime"), QStringLiteral("录音时间"), kLbltime);
    Label1 = WindowLook::label(this, QStringLiteral("Label1"), QStringLiteral("录音时长："), {57, 184, 80, 16});
    Label2 = WindowLook::label(this, QStringLiteral("Label2"), QStringLiteral("考生姓名："), {57, 152, 80, 16});
    Label3 = WindowLook::label(this, QStringLiteral("Label3"), QStringLiteral("考生考号："), {57, 120, 80, 16});
    lbltesttime =
        WindowLook::label(this, QStringLiteral("lbltesttime"), QStringLiteral("录音时长："), {193, 184, 80, 16});
    Label4 = WindowLook::label(this, QStringLiteral("Label4"), QStringLiteral("分钟"), {279, 184, 32, 16});
    Image = WindowLook::picture(this, QStringLiteral("Image"), WindowLook::logo(), {32, 15, 189, 61});

    Bevel1 = new QFrame(this);
    Bevel1->setObjectName(QStringLiteral("Bevel1"));
    Bevel1->setFrameShape(QFrame::HLine);
    Bevel1->setFrameShadow(QFrame::Sunken);
    Bevel1->setGeometry(49, 103, 665, 3);

    cmdbegin = WindowLook::button(this, QStringLiteral("cmdbegin"), QStringLiteral("开始录音(&R)"), {48, 280, 144, 52});
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setGeometry(kProgressBar1);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    cmdend = WindowLook::button(this, QStringLiteral("cmdend"), QStringLiteral("终止录音(&S)"), kCmdend);
    cmdend->setEnabled(false);
    HealthPanel1 = new HealthPanel(this);
    HealthPanel1->setGeometry(kHealthPanel1);

    // The bar takes no focus; the tab order is the two buttons.
    setTabOrder(cmdbegin, cmdend);
    cmdbegin->setFocus();
}

void TForm8::placeAnchoredControls()
{
    const int width = this->width();
    const int grown = width - kDesignedWidth;

    // Anchored top and right: they keep their distance to the right edge.
    Image1->move(kImage1.x() + grown, kImage1.y());
    cmdend->move(kCmdend.x() + grown, kCmdend.y());
    // Anchored left, top and right: it stretches.
    ProgressBar1->resize(qMax(0, kProgressBar1.width() + grown), kProgressBar1.height());
    HealthPanel1->resize(qMax(0, kHealthPanel1.width() + grown), kHealthPanel1.height());
    // Anchored to the top only: its centre keeps its fraction of the width.
    const double centreFraction = (kLbltime.x() + kLbltime.width() / 2.0) / kDesignedWidth;
    lbltime->move(int(std::lround(centreFraction * width - lbltime->width() / 2.0)), kLbltime.y());
}
