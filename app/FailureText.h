#pragma once

// Failure texts for candidates: the cause in plain Chinese words, followed by
// the system's own text for support staff. The one place where system error
// texts become user text. GUI thread only.

#include "health/SilenceAlarm.h"

#include <QString>
#include <QStringList>

namespace FailureText {

// The Chinese cause of a system error text, empty when none is known.
QString plainCause(const QString &systemText);
// "cause（system text）", or the text alone when no cause is known or the
// text already says it in Chinese.
QString explain(const QString &systemText);

// A span too short to tell (under 0.05 s): listed nowhere.
bool isEmptySpan(const Health::SilentSpan &span);

// One no-signal span as the stop report lists it, e.g.
// "0:20 起 5.0 秒没有声音".
QString silentSpan(const Health::SilentSpan &span);

// The failures of a recording and its no-signal spans, each explained, in
// the order the stop report lists them; each failure once.
QStringList stopReport(const QStringList &failures, const QList<Health::SilentSpan> &spans);

} // namespace FailureText
