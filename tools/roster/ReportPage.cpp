/*
 * Turns the roster's report and its entries into finished text: the waveform strip as SVG, the
 * page as HTML and the marks sheet as CSV. Nothing is written to disk here. The page and the sheet
 * both go through the candidates' rows first and the extra recordings after them, and the page
 * lays merged marks over each strip. Strip and marks divide by the same length, the sound's
 * seconds but at least 1, so a mark sits over its place in the wave. Entries are found by the
 * address of a Recording, so they must be built from the very report passed in, not from a copy.
 */
#include "tools/roster/ReportPage.h"

#include <QDateTime>

#include <algorithm>
#include <cstdlib>

namespace Roster {

namespace {

constexpr int kStripWidth = 1000;
constexpr int kStripHeight = 100;
// Leaves 18 of the strip's 100 units for the ticks and their labels.
constexpr int kWaveHeight = 82;         // above the time axis
constexpr double kMinMarkPercent = 0.3; // the narrowest mark still to be hit with a mouse

// The result fits element text and double-quoted attributes, as the double quote is escaped too.
// Single quotes are not, so attributes filled with it must use double ones.
QString html(const QString &text)
{
    return printable(text).toHtmlEscaped();
}

QString seconds(double s)
{
    return QString::number(s, 'f', 1);
}

// Rounds to whole seconds before splitting, so 59.6 becomes 1:00 and not 0:60. There is no hour
// part: 3700 s reads 61:40. Meant for times from 0 up.
QString clock(double s)
{
    const int whole = int(s + 0.5);
    return QString::number(whole / 60) + QLatin1Char(':') +
           QString::number(whole % 60).rightJustified(2, QLatin1Char('0'));
}

QString kindWords(const QString &kind)
{
    if (kind == QLatin1String("gap"))
        return QStringLiteral("中断");
    if (kind == QLatin1String("nosignal"))
        return QStringLiteral("无信号");
    // Any kind other than the two above gets the word for silence.
    return QStringLiteral("静音");
}

// QString::number writes a decimal point in every locale, which CSS needs.
QString percent(double p)
{
    return QString::number(p, 'f', 3) + QLatin1Char('%');
}

// One button per place on the strip; inside it each kind keeps its own
// shade where its span lies.
QString markButtons(const QList<Mark> &marks, double length)
{
    // length must be above 0, since every position is divided by it; the caller passes at least 1.
    QString out;
    for (const Mark &m : marks) {
        // A mark at or past the end (the sound a killed program still held)
        // keeps a visible place at the strip's end.
        const double left = std::clamp(m.start / length * 100.0, 0.0, 100.0 - kMinMarkPercent);
        // A mark from 30 to 33 s in 600 s gets left 5% and width 0.5%. One of 1 s would be 0.167%
        // and is widened to the minimum.
        const double width = std::clamp((m.end - m.start) / length * 100.0, kMinMarkPercent, 100.0 - left);
        // The shades are placed as percentages of the button, so they need the time it covers
        // after widening. A 1 s mark in 600 s is widened to 0.3%, which is 1.8 s.
        const double shown = std::max(width / 100.0 * length, 1e-6); // the seconds the button spans
        QStringList words;
        QString shades;
        for (const Mark::Part &p : m.parts) {
            words.append(
                QStringLiteral("%1 %2（%3 s）").arg(kindWords(p.kind), clock(p.span.start), seconds(p.span.length)));
            const double from = std::clamp((p.span.start - m.start) / shown * 100.0, 0.0, 100.0);
            // The strip's minimum width converted to a share of this button. For a button already
            // at the minimum it is 100%, so the shade fills it.
            const double minimum = kMinMarkPercent / width * 100.0;
            // The lower bound is cut to the room left of the button, which keeps it from passing
            // the upper bound as clamp requires.
            const double size =
                std::clamp(p.span.length / shown * 100.0, std::min(minimum, 100.0 - from), 100.0 - from);
            shades += QStringLiteral("<i class=\"shade %1\" data-start=\"%2\" style=\"left:%3;width:%4\"></i>")
                          .arg(p.kind)
                          .arg(p.span.start, 0, 'f', 2)
                          .arg(percent(from), percent(size));
        }
        const QString title = words.join(QStringLiteral("、"));
        // Each arg call fills the lowest placeholders still open, so the calls must stay in this
        // order: kinds, left and width, then the start, then title and shades. The joined kinds
        // serve as class names, so a mark of two kinds carries both.
        out += QStringLiteral("<button class=\"mark %1\" style=\"left:%2;width:%3\" data-start=\"%4\" "
                              "data-kinds=\"%1\" title=\"%5\" aria-label=\"%5\">%6</button>")
                   .arg(m.kinds.join(QLatin1Char(' ')), percent(left), percent(width))
                   .arg(m.start, 0, 'f', 2)
                   .arg(title, shades);
    }
    return out;
}

QString spanList(const QList<Span> &spans, const QString &kind)
{
    QString out;
    for (const Span &s : spans)
        out += QStringLiteral("<button class=\"span %1\" data-start=\"%2\">%3 %4（%5 s）</button>")
                   .arg(kind)
                   .arg(s.start, 0, 'f', 2)
                   .arg(kindWords(kind), clock(s.start), seconds(s.length));
    return out;
}

// In the station's own form (local time with its offset), like the
// manifest's start and stop.
QString deliveryTime(const QDateTime &time)
{
    if (!time.isValid())
        return QStringLiteral("—");
    // The offset is taken from the converted time itself, so it is the one in force at that
    // moment, with summer time or without.
    const QDateTime local = time.toLocalTime();
    const int offset = local.offsetFromUtc();
    // The sign is written apart from the digits because -1800 / 3600 is 0 and would lose it; this
    // way it reads -00:30. An offset of 19800 s reads +05:30.
    return local.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) +
           QString::asprintf("%c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 3600,
                             std::abs(offset) / 60 % 60);
}

QString recordingCell(const ReportEntry &e)
{
    const Recording &r = *e.recording;
    QString out = QStringLiteral("<div class=\"recording\" data-path=\"%1\">").arg(html(r.path));
    QStringList words;
    for (const QString &p : r.problems())
        words.append(statusWords(p));
    // Both texts go in through one arg call. With two calls, a path containing %2 would be taken
    // for the second placeholder.
    out += QStringLiteral("<div>%1 · %2</div>")
               .arg(html(r.path),
                    words.isEmpty() ? statusWords(QStringLiteral("verified")) : words.join(QStringLiteral("，")));
    if (e.audio && e.sound.decoded) {
        // Must match the length stripSvg uses, or the marks drift away from the wave.
        const double length = std::max(e.sound.seconds, 1.0);
        out += QStringLiteral("<div class=\"strip\"><img src=\"wave/%1.svg\" alt=\"\">").arg(e.id);
        out += markButtons(mergeMarks(r.gapSpans, r.noSignalSpans, e.sound.silences), length);
        out += QStringLiteral("</div>");
    }
    if (e.audio) {
        out +=
            QStringLiteral("<div class=\"player\"><audio controls preload=\"metadata\" src=\"audio/%1.mp3\"></audio>")
                .arg(e.id);
        // The rates are compared as text, and normal speed starts out as the chosen button.
        for (const char *rate : {"0.75", "1", "1.25", "1.5"})
            out += QStringLiteral("<button data-rate=\"%1\"%2>%1×</button>")
                       .arg(QLatin1String(rate), qstrcmp(rate, "1") == 0 ? QStringLiteral(" class=\"on\"") : QString());
        out += QStringLiteral("</div>");
    }
    if (r.ending == QLatin1String("interrupted"))
        out += QStringLiteral("<div class=\"problem\">录音没有正常结束（程序中断后补全）</div>");
    if (!e.audioProblem.isEmpty())
        out += QStringLiteral("<div class=\"problem\">%1</div>").arg(html(e.audioProblem));
    // Every span on its own as well, each playing from its own start.
    const QString spans = spanList(r.gapSpans, QStringLiteral("gap")) +
                          spanList(r.noSignalSpans, QStringLiteral("nosignal")) +
                          (e.sound.decoded ? spanList(e.sound.silences, QStringLiteral("silence")) : QString());
    if (!spans.isEmpty())
        out += QStringLiteral("<div class=\"spans\">") + spans + QStringLiteral("</div>");
    out += QStringLiteral("<div class=\"detail\">SHA-256 %1 · 送达 %2 · 开始 %3 · 结束 %4</div>")
               .arg(html(r.sha256.isEmpty() ? QStringLiteral("—") : r.sha256), html(deliveryTime(r.delivered)),
                    html(r.startTime), html(r.stopTime));
    return out + QStringLiteral("</div>");
}

QString csvCell(const QString &text)
{
    // The apostrophe goes in before the quoting, so it ends up inside the quotes: =a,b becomes
    // "'=a,b". Quotes within the text are doubled.
    QString t = printable(text);
    // A cell a spreadsheet would run as a formula is kept as text.
    if (!t.isEmpty() && QStringLiteral("=+-@").contains(t[0]))
        t.prepend(QLatin1Char('\''));
    if (t.contains(QLatin1Char(',')) || t.contains(QLatin1Char('"')))
        t = QLatin1Char('"') + t.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
    return t;
}

// Adds the lengths as they are, so spans that overlap count twice. An empty list gives 0.
double total(const QList<Span> &spans)
{
    double sum = 0;
    for (const Span &s : spans)
        sum += s.length;
    return sum;
}

} // namespace

// Sorts all the spans by start and sweeps over them once, opening a new mark only when a span
// starts more than kTouchSeconds after the end of the last mark. The original spans stay in the
// mark as its parts.
QList<Mark> mergeMarks(const QList<Span> &gaps, const QList<Span> &noSignal, const QList<Span> &silences)
{
    static const QStringList order{QStringLiteral("gap"), QStringLiteral("nosignal"), QStringLiteral("silence")};
    QList<Mark::Part> parts;
    for (const Span &s : gaps)
        parts.append({order[0], s});
    for (const Span &s : noSignal)
        parts.append({order[1], s});
    for (const Span &s : silences)
        parts.append({order[2], s});
    // The stable sort keeps gap, nosignal, silence in that order among spans with the same start.
    std::stable_sort(parts.begin(), parts.end(),
                     [](const Mark::Part &a, const Mark::Part &b) { return a.span.start < b.span.start; });
    QList<Mark> marks;
    for (const Mark::Part &p : parts) {
        // A negative length counts as 0, so no mark ends before it starts.
        const double end = p.span.start + std::max(p.span.length, 0.0);
        if (marks.isEmpty() || p.span.start > marks.last().end + Mark::kTouchSeconds)
            marks.append({p.span.start, end, {}, {}});
        // Taken after the append, which may move the list's elements. A new mark starts without
        // parts and gets its first one here.
        Mark &m = marks.last();
        // A span inside an earlier one must not shorten the mark: 10 to 20 followed by 12 to 14
        // still ends at 20.
        m.end = std::max(m.end, end);
        m.parts.append(p);
    }
    // Gives each kind present once, in the fixed order and not by time. The break leaves only the
    // loop over the parts.
    for (Mark &m : marks)
        for (const QString &kind : order)
            for (const Mark::Part &p : m.parts)
                if (p.kind == kind) {
                    m.kinds.append(kind);
                    break;
                }
    return marks;
}

QString stripSvg(const SoundProfile &sound)
{
    const double length = std::max(sound.seconds, 1.0);
    QString svg;
    svg.reserve(40 * 1024);
    svg += QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" viewBox=\"0 0 %1 %2\">"
                          "<rect width=\"%1\" height=\"%3\" fill=\"#f7f9fc\"/>")
               .arg(kStripWidth)
               .arg(kStripHeight)
               .arg(kWaveHeight);
    // Asks for one peak per unit of width, so the index below is also the x position.
    const QList<float> cols = columns(sound.peaks, kStripWidth);
    svg += QStringLiteral("<path d=\"");
    const double mid = kWaveHeight / 2.0;
    for (int x = 0; x < cols.size(); ++x) {
        // Half the height of the line at this x, at least 0.5 so silence still shows as a thin
        // line. A peak of 1.0 gives 40 around the middle at 41, so it runs from 1 to 81 and stays
        // above the axis. The .5 in x centres the one-unit stroke on its column.
        const double h = std::max(0.5, double(cols[x]) * (mid - 1));
        svg += QLatin1Char('M') + QString::number(x) + QStringLiteral(".5 ") + QString::number(mid - h, 'f', 1) +
               QLatin1Char('V') + QString::number(mid + h, 'f', 1);
    }
    svg += QStringLiteral("\" stroke=\"#2b5797\" stroke-width=\"1\"/>");
    // The time axis: a tick at a round step, about ten across.
    static const int steps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800};
    // The largest step holds when none fits, which happens beyond 12 * 1800 s, or six hours.
    int step = steps[std::size(steps) - 1];
    for (int s : steps)
        if (length / s <= 12) {
            step = s;
            break;
        }
    svg += QStringLiteral("<line x1=\"0\" y1=\"%1\" x2=\"%2\" y2=\"%1\" stroke=\"#999\"/>")
               .arg(kWaveHeight)
               .arg(kStripWidth);
    for (int t = 0; t <= length; t += step) {
        const double x = t / length * kStripWidth;
        // The label sits just right of its tick but never beyond x = 970, so that of a tick at the
        // right edge stays within the picture.
        svg += QStringLiteral(
                   "<line x1=\"%1\" y1=\"%2\" x2=\"%1\" y2=\"%3\" stroke=\"#999\"/>"
                   "<text x=\"%4\" y=\"%5\" font-size=\"11\" font-family=\"sans-serif\" fill=\"#555\">%6</text>")
                   .arg(x, 0, 'f', 1)
                   .arg(kWaveHeight)
                   .arg(kWaveHeight + 4)
                   .arg(std::min(x + 2, kStripWidth - 30.0), 0, 'f', 1)
                   .arg(kStripHeight - 3)
                   .arg(clock(t));
    }
    return svg + QStringLiteral("</svg>\n");
}

QString pageHtml(const Report &report, const ReportEntries &entries, const QString &targetLabel)
{
    // The header's counts, by each candidate's deciding recording.
    int verified = 0, missing = 0, shortOnes = 0, withGaps = 0, withNoSignal = 0;
    QStringList days;
    for (const Row &row : report.rows) {
        // The first recording in a row is the one that decides; null when the candidate has none,
        // which the tests below check before using it.
        const Recording *best = row.recordings.isEmpty() ? nullptr : &row.recordings[0];
        verified += best && best->complete();
        missing += row.status == QLatin1String("missing");
        shortOnes += best && best->isShort();
        withGaps += best && best->gaps > 0;
        withNoSignal += best && best->noSignal > 0;
        // The first ten characters are taken as the day, and a shorter start time is passed over.
        // Days are listed in the order they first appear.
        if (best && best->startTime.size() >= 10 && !days.contains(best->startTime.left(10)))
            days.append(best->startTime.left(10));
    }
    // The policy lets the page load only its own files. Inline styles are allowed because marks
    // and shades are placed by style attributes; inline scripts are not, so all script must stay
    // in report.js.
    QString page =
        QStringLiteral("<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
                       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; "
                       "img-src 'self'; media-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'\">"
                       "<title>口试录音报告</title><link rel=\"stylesheet\" href=\"report.css\"></head><body>\n");
    page += QStringLiteral("<h1>口试录音报告 %1</h1>\n<p class=\"target\">%2</p>\n")
                .arg(html(days.join(QStringLiteral("、"))), html(targetLabel));
    page +=
        QStringLiteral("<p class=\"summary\"><span>考生 %1 名</span><span class=\"s-verified\">已校验 %2</span>"
                       "<span class=\"s-missing\">缺少录音 %3</span><span class=\"s-short\">录音过短 %4</span>"
                       "<span class=\"s-gaps\">有中断 %5</span><span class=\"s-no-signal\">有无信号段 %6</span></p>\n")
            .arg(report.rows.size())
            .arg(verified)
            .arg(missing)
            .arg(shortOnes)
            .arg(withGaps)
            .arg(withNoSignal);
    page += QStringLiteral("<p class=\"legend\"><span><i class=\"gap\"></i>中断</span>"
                           "<span><i class=\"nosignal\"></i>无信号</span>"
                           "<span><i class=\"silence\"></i>静音（低于 -50 dBFS 至少 3 秒）</span></p>\n");
    page += QStringLiteral(
        "<table><thead><tr><th>考号</th><th>姓名</th><th>机位</th><th>状态</th><th>计划</th><th>录音</th>"
        "<th>录音与标记</th></tr></thead><tbody>\n");
    // Writes one table row, for a candidate or an extra recording alike. Station, planned and
    // recorded time come from the first recording and stay empty without one.
    auto addRow = [&](const QString &number, const QString &name, const QString &status,
                      const QList<const Recording *> &recordings, const QString &rowClass) {
        const Recording *best = recordings.isEmpty() ? nullptr : recordings[0];
        page +=
            QStringLiteral("<tr class=\"%1\" data-number=\"%2\" data-status=\"%3\"><td>%2</td><td>%4</td><td>%5</td>"
                           "<td class=\"status s-%3\">%6</td><td>%7</td><td>%8</td><td>")
                .arg(rowClass, html(number), html(status), html(name), html(best ? best->station : QString()),
                     statusWords(status), best ? seconds(best->plannedSeconds) + QStringLiteral(" s") : QString(),
                     best ? seconds(best->recordedSeconds) + QStringLiteral(" s") : QString());
        if (recordings.isEmpty() || status == QLatin1String("missing"))
            page += QStringLiteral("<p class=\"missing\">服务器上没有这名考生的录音。</p>");
        // Every recording of the report needs an entry here, because the result of the lookup is
        // dereferenced without a check.
        for (const Recording *r : recordings)
            page += recordingCell(*entries.value(r));
        page += QStringLiteral("</td></tr>\n");
    };
    for (const Row &row : report.rows) {
        QList<const Recording *> recordings;
        // Must be a reference: the address of a copy would not be found among the entries.
        for (const Recording &r : row.recordings)
            recordings.append(&r);
        addRow(row.candidate.examNumber, row.candidate.name, row.status, recordings, QStringLiteral("candidate"));
    }
    for (const Recording &r : report.extra) {
        // An extra recording has no row status, so its first problem stands in for it, or verified
        // when there is none.
        const QStringList problems = r.problems();
        addRow(r.examNumber, r.name, problems.isEmpty() ? QStringLiteral("verified") : problems[0], {&r},
               QStringLiteral("extra"));
    }
    return page + QStringLiteral("</tbody></table>\n<script src=\"report.js\"></script></body></html>\n");
}

QByteArray marksCsv(const Report &report, const ReportEntries &entries)
{
    // The last two columns, for the mark and the remark, are left empty in every line for the
    // examiner to fill in.
    QString out = QStringLiteral("考号,姓名,考场机位,状态,录音秒数,中断次数,无信号秒数,静音秒数,SHA-256,成绩,评语\r\n");
    auto line = [&](const QString &number, const QString &name, const QString &status, const Recording *r) {
        const ReportEntry *e = r ? entries.value(r) : nullptr;
        QStringList cells{csvCell(number), csvCell(name), csvCell(r ? r->station : QString()), statusWords(status)};
        // The silence cell stays empty when the sound was not decoded, so that "not measured"
        // differs from a measured 0.0.
        cells << (r ? seconds(r->recordedSeconds) : QString()) << (r ? QString::number(r->gaps) : QString())
              << (r ? seconds(total(r->noSignalSpans)) : QString())
              << (e && e->sound.decoded ? seconds(total(e->sound.silences)) : QString())
              << (r ? csvCell(r->sha256) : QString()) << QString() << QString();
        out += cells.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    };
    // One line per candidate, with figures from the first recording only; a candidate without one
    // still gets a line.
    for (const Row &row : report.rows)
        line(row.candidate.examNumber, row.candidate.name, row.status,
             row.recordings.isEmpty() ? nullptr : &row.recordings[0]);
    for (const Recording &r : report.extra) {
        const QStringList problems = r.problems();
        line(r.examNumber, r.name, problems.isEmpty() ? QStringLiteral("verified") : problems[0], &r);
    }
    // The three bytes are the UTF-8 byte order mark, by which spreadsheets recognise the encoding
    // of the Chinese text.
    return QByteArray("\xEF\xBB\xBF") + out.toUtf8();
}

} // namespace Roster
