#pragma once

// What the examiner's report writes: the page (index.html), each
// recording's waveform strip and the marks sheet, made from the roster's
// verdicts and what the decoders found in each recording. Writes nothing
// itself (HtmlReport does).

#include "tools/roster/Roster.h"
#include "tools/roster/Sound.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace Roster {

// One recording as the page shows it.
struct ReportEntry
{
    const Recording *recording = nullptr;
    QString id;         // r001: the name of its files in the report
    bool audio = false; // its copy is in the report and decodes
    QString audioProblem;
    SoundProfile sound;
};

using ReportEntries = QHash<const Recording *, const ReportEntry *>;

// One place on a strip: the marked spans that cover the same stretch (they
// overlap, or one ends less than kTouchSeconds before the next begins), so
// that a gap, the no-signal span and the silence of one outage are one
// button, not three stacked at one place.
struct Mark
{
    static constexpr double kTouchSeconds = 0.5;
    double start = 0;  // the earliest start of its spans: where a click plays from
    double end = 0;    // the latest end
    QStringList kinds; // "gap", "nosignal", "silence": each once, in that order
    struct Part
    {
        QString kind;
        Span span;
    };
    QList<Part> parts; // each span, by start
};

QList<Mark> mergeMarks(const QList<Span> &gaps, const QList<Span> &noSignal, const QList<Span> &silences);

// The waveform strip of a decoded recording: peaks and a time axis.
QString stripSvg(const SoundProfile &sound);

// index.html: the header with the counts, a row per roster line in its
// order, then the recordings of nobody on the roster.
QString pageHtml(const Report &report, const ReportEntries &entries, const QString &targetLabel);

// marks.csv, UTF-8 with a BOM.
QByteArray marksCsv(const Report &report, const ReportEntries &entries);

} // namespace Roster
