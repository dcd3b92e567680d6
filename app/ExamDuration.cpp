/*
 * Turns the first command-line argument into the exam length and its label text, falling back to a
 * default when the argument is unusable.
 */
#include "app/ExamDuration.h"

#include "platform/StrToInt.h"

#include <QCoreApplication>
#include <optional>

int ExamMinutes = 0;

namespace {
constexpr int kDefaultMinutes = 5;
// The elapsed seconds are counted in a signed 32-bit number.
constexpr int kLongestMinutes = 2147483647 / 60;

std::optional<QStringList> &givenArguments()
{
    static std::optional<QStringList> arguments;
    return arguments;
}
} // namespace

DurationResult examDurationFromArgument(const QString &argument)
{
    int minutes = 0;
    // The longest accepted value is 35791394 minutes, 2147483640 seconds; one more minute would
    // pass 2147483647.
    if (!TryStrToInt(argument, minutes) || minutes <= 0 || minutes > kLongestMinutes)
        return {kDefaultMinutes, QString::number(kDefaultMinutes)};
    return {minutes, argument};
}

QString firstArgument(const QStringList &arguments)
{
    return arguments.size() > 1 ? arguments.at(1) : QString();
}

void setProgramArguments(const QStringList &arguments)
{
    givenArguments() = arguments;
}

QStringList programArguments()
{
    // Only a list never set falls back to Qt's; an empty one that was set is returned as it is.
    return givenArguments().value_or(QCoreApplication::arguments());
}
