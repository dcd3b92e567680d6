// The roster as text for a terminal and as JSON for machines. Everything in
// it may come from a manifest or a server, so every field is made printable.

#include "tools/roster/Roster.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace Roster {

namespace {

// C0, DEL, C1, and the marks and embeddings that reorder a line.
bool unprintable(char32_t c)
{
    // Line feed and tab fall below 0x20 too, so a name that holds them cannot start a line or a
    // column of its own.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Leaves cause out when it is empty, so a reader must treat that key as optional.
QJsonArray spansJson(const QList<Span> &spans)
{
    QJsonArray out;
    for (const Span &s : spans) {
        QJsonObject o{{QStringLiteral("start"), s.start}, {QStringLiteral("length"), s.length}};
        if (!s.cause.isEmpty())
            o.insert(QStringLiteral("cause"), s.cause);
        out.append(o);
    }
    return out;
}

// Puts the text in as it is: toJson() escapes the finished document in one go. A recording can be
// complete and still list a problem, since "no-signal" does not stop complete(). detail appears
// just when there is one.
QJsonObject recordingJson(const Recording &r)
{
    QJsonArray problems;
    for (const QString &p : r.problems())
        problems.append(p);
    QJsonObject o{{QStringLiteral("path"), r.path},
                  {QStringLiteral("examNumber"), r.examNumber},
                  {QStringLiteral("name"), r.name},
                  {QStringLiteral("station"), r.station},
                  {QStringLiteral("startTime"), r.startTime},
                  {QStringLiteral("check"), r.check},
                  {QStringLiteral("recordedSeconds"), r.recordedSeconds},
                  {QStringLiteral("plannedSeconds"), r.plannedSeconds},
                  {QStringLiteral("gaps"), r.gaps},
                  {QStringLiteral("noSignal"), r.noSignal},
                  {QStringLiteral("gapSpans"), spansJson(r.gapSpans)},
                  {QStringLiteral("noSignalSpans"), spansJson(r.noSignalSpans)},
                  {QStringLiteral("claimedBy"), QJsonArray::fromStringList(r.claimedBy)},
                  {QStringLiteral("complete"), r.complete()},
                  {QStringLiteral("problems"), problems}};
    if (!r.detail.isEmpty())
        o.insert(QStringLiteral("detail"), r.detail);
    return o;
}

// One line for a recording: path, recorded and planned seconds, problems, then the claimants and
// the detail where there are any. With 580 of 600 seconds recorded it reads "path [580.0 s / 600
// s] 录音过短", as 580 is below 600 - 2.
QString describe(const Recording &r)
{
    QStringList words;
    for (const QString &p : r.problems())
        words.append(statusWords(p));
    // No problems means the check was "verified", so that word can stand in for an empty list.
    // Without manifest data the seconds read 0.0 and 0.
    QString line = printable(r.path) + QStringLiteral(" [") + QString::number(r.recordedSeconds, 'f', 1) +
                   QStringLiteral(" s / ") + QString::number(r.plannedSeconds) + QStringLiteral(" s] ") +
                   (words.isEmpty() ? statusWords(QStringLiteral("verified")) : words.join(QStringLiteral("，")));
    if (r.duplicate())
        line += QStringLiteral("（考号 ") + printable(r.claimedBy.join(QStringLiteral("、"))) + QStringLiteral("）");
    if (!r.detail.isEmpty())
        line += QStringLiteral("：") + printable(r.detail);
    return line;
}

} // namespace

// The keys must match the strings that build() and problems() produce; a new check or problem
// needs an entry here.
QString statusWords(const QString &status)
{
    static const QHash<QString, QString> words{
        {QStringLiteral("verified"), QStringLiteral("已校验")},
        {QStringLiteral("missing"), QStringLiteral("缺少录音")},
        {QStringLiteral("mismatch"), QStringLiteral("校验值不符")},
        {QStringLiteral("no-manifest"), QStringLiteral("没有录音清单")},
        {QStringLiteral("unreadable"), QStringLiteral("无法读取")},
        {QStringLiteral("misnamed"), QStringLiteral("录音清单名称不符")},
        {QStringLiteral("duplicate"), QStringLiteral("同一录音被多人认领")},
        {QStringLiteral("short"), QStringLiteral("录音过短")},
        {QStringLiteral("gaps"), QStringLiteral("有中断")},
        {QStringLiteral("no-signal"), QStringLiteral("有无信号段")},
    };
    // A status without an entry is shown as it is, made printable, so it is not lost.
    return words.value(status, printable(status));
}

// Works on whole code points, so a character outside the 16-bit range is copied as one and not as
// two surrogates.
QString printable(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const char32_t c : text.toUcs4()) {
        if (unprintable(c))
            out += (c < 0x100 ? QStringLiteral("\\x") : QStringLiteral("\\u")) +
                   QString::number(uint(c), 16).toUpper().rightJustified(c < 0x100 ? 2 : 4, QLatin1Char('0'));
        else
            out += QString::fromUcs4(&c, 1);
    }
    return out;
}

QByteArray printableJson(const QByteArray &json)
{
    // QJsonDocument escapes C0 itself; the rest goes out as \u escapes,
    // which a JSON reader turns back into the same text.
    const QString text = QString::fromUtf8(json);
    QByteArray out;
    out.reserve(json.size());
    for (const char32_t c : text.toUcs4()) {
        if (unprintable(c) && c != '\n')
            out += "\\u" + QByteArray::number(uint(c), 16).rightJustified(4, '0');
        else
            out += QString::fromUcs4(&c, 1).toUtf8();
    }
    return out;
}

// A line per candidate with number, name and status split by tabs, its recordings below it behind
// two tabs, then the recordings of nobody on the roster and a count.
QString toText(const Report &report)
{
    QString out;
    int complete = 0;
    for (const Row &row : report.rows) {
        // Recordings are sorted best first, so if the first is not complete none is. The test
        // matches the one build() uses for allComplete.
        if (!row.recordings.isEmpty() && row.recordings[0].complete())
            ++complete;
        out += printable(row.candidate.examNumber) + QLatin1Char('\t') + printable(row.candidate.name) +
               QLatin1Char('\t') + statusWords(row.status) + QLatin1Char('\n');
        for (const Recording &r : row.recordings)
            out += QStringLiteral("\t\t") + describe(r) + QLatin1Char('\n');
    }
    if (!report.extra.isEmpty()) {
        out += QStringLiteral("\n不在名单上的录音：\n");
        for (const Recording &r : report.extra)
            out += QLatin1Char('\t') + printable(r.examNumber) + QLatin1Char('\t') + printable(r.name) +
                   QLatin1Char('\t') + describe(r) + QLatin1Char('\n');
    }
    out += QStringLiteral("\n%1 名考生中 %2 名有完整且已校验的录音。\n").arg(report.rows.size()).arg(complete);
    return out;
}

// The same rows and extras for machines. status stays the plain key, not the Chinese words, so
// that a program can compare it.
QByteArray toJson(const Report &report)
{
    QJsonArray rows;
    for (const Row &row : report.rows) {
        QJsonArray recordings;
        for (const Recording &r : row.recordings)
            recordings.append(recordingJson(r));
        rows.append(QJsonObject{{QStringLiteral("examNumber"), row.candidate.examNumber},
                                {QStringLiteral("name"), row.candidate.name},
                                {QStringLiteral("status"), row.status},
                                {QStringLiteral("complete"), !row.recordings.isEmpty() && row.recordings[0].complete()},
                                {QStringLiteral("recordings"), recordings}});
    }
    QJsonArray extra;
    for (const Recording &r : report.extra)
        extra.append(recordingJson(r));
    // Escaping comes last, over the whole text: had the fields been escaped before, QJsonDocument
    // would double their backslashes and a reader would get the escape instead of the character.
    // QJsonObject sorts its keys, so the output does not follow the order written here.
    return printableJson(QJsonDocument(QJsonObject{{QStringLiteral("candidates"), rows},
                                                   {QStringLiteral("notOnRoster"), extra},
                                                   {QStringLiteral("allComplete"), report.allComplete}})
                             .toJson());
}

} // namespace Roster
