#pragma once

#include <QString>
#include <QStringList>

// The exam length in minutes: the only setting given from outside.
extern int ExamMinutes;

struct DurationResult
{
    int minutes;
    QString display; // what the duration label shows
};

// The duration rule: the first argument converted strictly; 5 minutes, shown
// as "5", when it is absent, does not convert, is zero, is negative, or is too
// long for its seconds to fit a 32-bit count.
DurationResult examDurationFromArgument(const QString &argument);
// The first command-line argument after the program name, empty when absent.
QString firstArgument(const QStringList &arguments);

// The command line as the program was started with it, before Qt takes out
// the options it knows ("-style fusion", "-reverse"): the exam length is the
// first argument that was given, whatever it is. Set by main before the
// application object exists; until then Qt's own list stands in.
void setProgramArguments(const QStringList &arguments);
QStringList programArguments();
