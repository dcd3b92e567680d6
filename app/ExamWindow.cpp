#include "app/ExamWindow.h"

#include "app/ExamDuration.h"

#include <QCoreApplication>
#include <QLabel>

TForm8 *Form8 = nullptr;

TForm8::TForm8(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Form8"));
    setWindowTitle(QStringLiteral("口语录音考试工具"));
    resize(688, 364);
    lblname = new QLabel(QStringLiteral("考生姓名信息"), this);
    lblname->setGeometry(193, 152, 96, 16);
    lbltesttime = new QLabel(QStringLiteral("录音时长："), this);
    lbltesttime->setObjectName(QStringLiteral("lbltesttime"));
    lbltesttime->setGeometry(193, 184, 80, 16);
    FormCreate();
}

void TForm8::FormCreate()
{
    lblname->setText(QString());
    const QString argument = firstArgument(QCoreApplication::arguments());
    lbltesttime->setText(argument);
    const DurationResult d = examDurationFromArgument(argument);
    ExamMinutes = d.minutes;
    lbltesttime->setText(d.display);
}
