#include "tools/roster/HtmlReport.h"

#include "delivery/DeliveryTarget.h"
#include "tools/roster/Sound.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>

#include <algorithm>
#include <cstdlib>

#include <sys/stat.h>

namespace Roster {

namespace {

const QString kMarker = QStringLiteral(".oral-exam-report");
constexpr int kStripWidth = 1000;
constexpr int kStripHeight = 100;
constexpr int kWaveHeight = 82; // above the time axis

QString html(const QString &text)
{
    return printable(text).toHtmlEscaped();
}

QString seconds(double s)
{
    return QString::number(s, 'f', 1);
}

QString clock(double s)
{
    const int whole = int(s + 0.5);
    return QString::number(whole / 60) + QLatin1Char(':') +
           QString::number(whole % 60).rightJustified(2, QLatin1Char('0'));
}

// A folder of the report's: made when missing, refused when it is a link or
// not a folder, so nothing is written through a link out of DIR.
bool ownFolder(const QString &path, QString *error)
{
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        if (QDir().mkdir(path))
            return true;
        *error = QStringLiteral("无法创建报告文件夹");
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = QStringLiteral("报告文件夹中已有同名的文件或链接");
        return false;
    }
    return true;
}

bool writeFile(const QString &path, const QByteArray &data, QString *error)
{
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = QStringLiteral("报告文件夹中的 %1 不是普通文件").arg(QFileInfo(path).fileName());
        return false;
    }
    QSaveFile f(path);
    // QSaveFile writes a new file and renames it over the name: a link
    // there would be replaced, not followed.
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.commit()) {
        *error = QStringLiteral("无法写入报告：%1").arg(f.errorString());
        return false;
    }
    return true;
}

QByteArray resource(const QString &name)
{
    QFile f(QStringLiteral(":/report/") + name);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

struct Entry
{
    const Recording *recording = nullptr;
    QString id; // r001: the name of its files in the report
    bool audio = false;
    QString audioProblem;
    SoundProfile sound;
};

QString svgStrip(const Entry &e)
{
    const double length = std::max(e.sound.seconds, 1.0);
    QString svg =
        QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" viewBox=\"0 0 %1 %2\">"
                       "<rect width=\"%1\" height=\"%3\" fill=\"#f7f9fc\"/>")
            .arg(kStripWidth)
            .arg(kStripHeight)
            .arg(kWaveHeight);
    const QList<float> cols = columns(e.sound.peaks, kStripWidth);
    QString path;
    const double mid = kWaveHeight / 2.0;
    for (int x = 0; x < cols.size(); ++x) {
        const double h = std::max(0.5, double(cols[x]) * (mid - 1));
        path += QStringLiteral("M%1 %2V%3").arg(x + 0.5).arg(mid - h, 0, 'f', 1).arg(mid + h, 0, 'f', 1);
    }
    svg += QStringLiteral("<path d=\"%1\" stroke=\"#2b5797\" stroke-width=\"1\"/>").arg(path);
    // The time axis: a tick at a round step, about ten across.
    static const int steps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800};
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

QString markButtons(const QList<Span> &spans, const QString &kind, const QString &words, double length)
{
    QString out;
    for (const Span &s : spans) {
        // A span at or past the end (the sound a killed program still held)
        // keeps a visible mark at the strip's end.
        const double left = std::clamp(s.start / length * 100.0, 0.0, 99.7);
        const double width = std::clamp(s.length / length * 100.0, 0.3, 100.0 - left);
        out +=
            QStringLiteral(
                "<button class=\"mark %1\" style=\"left:%2%;width:%3%\" data-start=\"%4\" title=\"%5 %6 s\"></button>")
                .arg(kind)
                .arg(left, 0, 'f', 3)
                .arg(width, 0, 'f', 3)
                .arg(s.start, 0, 'f', 2)
                .arg(words, seconds(s.length));
    }
    return out;
}

QString spanList(const QList<Span> &spans, const QString &kind, const QString &words)
{
    QString out;
    for (const Span &s : spans)
        out += QStringLiteral("<button class=\"span %1\" data-start=\"%2\">%3 %4（%5 s）</button>")
                   .arg(kind)
                   .arg(s.start, 0, 'f', 2)
                   .arg(words, clock(s.start), seconds(s.length));
    return out;
}

// In the station's own form (local time with its offset), like the
// manifest's start and stop.
QString deliveryTime(const QDateTime &time)
{
    if (!time.isValid())
        return QStringLiteral("—");
    const QDateTime local = time.toLocalTime();
    const int offset = local.offsetFromUtc();
    return local.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")) +
           QString::asprintf("%c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 3600,
                             std::abs(offset) / 60 % 60);
}

QString recordingCell(const Entry &e)
{
    const Recording &r = *e.recording;
    QString out = QStringLiteral("<div class=\"recording\" data-path=\"%1\">").arg(html(r.path));
    QStringList words;
    for (const QString &p : r.problems())
        words.append(statusWords(p));
    out += QStringLiteral("<div>%1 · %2</div>")
               .arg(html(r.path),
                    words.isEmpty() ? statusWords(QStringLiteral("verified")) : words.join(QStringLiteral("，")));
    if (e.audio && e.sound.decoded) {
        const double length = std::max(e.sound.seconds, 1.0);
        out += QStringLiteral("<div class=\"strip\"><img src=\"wave/%1.svg\" alt=\"\">").arg(e.id);
        out += markButtons(e.sound.silences, QStringLiteral("silence"), QStringLiteral("静音"), length);
        out += markButtons(r.noSignalSpans, QStringLiteral("nosignal"), QStringLiteral("无信号"), length);
        out += markButtons(r.gapSpans, QStringLiteral("gap"), QStringLiteral("中断"), length);
        out += QStringLiteral("</div>");
    }
    if (e.audio) {
        out +=
            QStringLiteral("<div class=\"player\"><audio controls preload=\"metadata\" src=\"audio/%1.mp3\"></audio>")
                .arg(e.id);
        for (const char *rate : {"0.75", "1", "1.25", "1.5"})
            out += QStringLiteral("<button data-rate=\"%1\"%2>%1×</button>")
                       .arg(QLatin1String(rate), qstrcmp(rate, "1") == 0 ? QStringLiteral(" class=\"on\"") : QString());
        out += QStringLiteral("</div>");
    }
    if (r.ending == QLatin1String("interrupted"))
        out += QStringLiteral("<div class=\"problem\">录音没有正常结束（程序中断后补全）</div>");
    if (!e.audioProblem.isEmpty())
        out += QStringLiteral("<div class=\"problem\">%1</div>").arg(html(e.audioProblem));
    const QString spans =
        spanList(r.gapSpans, QStringLiteral("gap"), QStringLiteral("中断")) +
        spanList(r.noSignalSpans, QStringLiteral("nosignal"), QStringLiteral("无信号")) +
        (e.sound.decoded ? spanList(e.sound.silences, QStringLiteral("silence"), QStringLiteral("静音")) : QString());
    if (!spans.isEmpty())
        out += QStringLiteral("<div class=\"spans\">") + spans + QStringLiteral("</div>");
    out += QStringLiteral("<div class=\"detail\">SHA-256 %1 · 送达 %2 · 开始 %3 · 结束 %4</div>")
               .arg(html(r.sha256.isEmpty() ? QStringLiteral("—") : r.sha256), html(deliveryTime(r.delivered)),
                    html(r.startTime), html(r.stopTime));
    return out + QStringLiteral("</div>");
}

QString csvCell(const QString &text)
{
    QString t = printable(text);
    // A cell a spreadsheet would run as a formula is kept as text.
    if (!t.isEmpty() && QStringLiteral("=+-@").contains(t[0]))
        t.prepend(QLatin1Char('\''));
    if (t.contains(QLatin1Char(',')) || t.contains(QLatin1Char('"')))
        t = QLatin1Char('"') + t.replace(QLatin1Char('"'), QStringLiteral("\"\"")) + QLatin1Char('"');
    return t;
}

double total(const QList<Span> &spans)
{
    double sum = 0;
    for (const Span &s : spans)
        sum += s.length;
    return sum;
}

QByteArray marksCsv(const Report &report, const QHash<const Recording *, const Entry *> &entries)
{
    QString out = QStringLiteral("考号,姓名,考场机位,状态,录音秒数,中断次数,无信号秒数,静音秒数,SHA-256,成绩,评语\r\n");
    auto line = [&](const QString &number, const QString &name, const QString &status, const Recording *r) {
        const Entry *e = r ? entries.value(r) : nullptr;
        QStringList cells{csvCell(number), csvCell(name), csvCell(r ? r->station : QString()), statusWords(status)};
        cells << (r ? seconds(r->recordedSeconds) : QString()) << (r ? QString::number(r->gaps) : QString())
              << (r ? seconds(total(r->noSignalSpans)) : QString())
              << (e && e->sound.decoded ? seconds(total(e->sound.silences)) : QString())
              << (r ? csvCell(r->sha256) : QString()) << QString() << QString();
        out += cells.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    };
    for (const Row &row : report.rows)
        line(row.candidate.examNumber, row.candidate.name, row.status,
             row.recordings.isEmpty() ? nullptr : &row.recordings[0]);
    for (const Recording &r : report.extra) {
        const QStringList problems = r.problems();
        line(r.examNumber, r.name, problems.isEmpty() ? QStringLiteral("verified") : problems[0], &r);
    }
    return QByteArray("\xEF\xBB\xBF") + out.toUtf8();
}

// Brings a verified recording into the report, checked again on the way.
void fetch(DeliveryTarget &target, Entry *e, const QString &audioPath)
{
    const Recording &r = *e->recording;
    if (r.check != QLatin1String("verified")) {
        e->audioProblem = QStringLiteral("录音未通过校验，不放入报告");
        return;
    }
    const qint64 size = r.size;
    DeliveryTarget::ReadBounds b = target.readBounds();
    b.maxBytes = size;
    b.timeoutMs = 60000 + size * 1000 / (64 * 1024);
    target.setReadBounds(b);
    QByteArray data;
    QString why;
    if (!target.read(r.path.split(QLatin1Char('/')), &data, &why)) {
        e->audioProblem = QStringLiteral("录音无法读取：") + why;
        return;
    }
    if (QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex() != r.sha256.toLatin1()) {
        e->audioProblem = QStringLiteral("录音的校验值与清单不符，不放入报告");
        return;
    }
    QString error;
    if (!writeFile(audioPath, data, &error)) {
        e->audioProblem = error;
        return;
    }
    e->audio = true;
}

} // namespace

bool writeHtml(const Report &report, DeliveryTarget &target, const QString &dir, const QString &targetLabel,
               QString *error, int threads)
{
    const QString root = QDir::cleanPath(QDir::current().absoluteFilePath(dir));
    const bool existed = QFileInfo::exists(root);
    // Only DIR itself is made: its parents are the examiner's to choose.
    if (!QFileInfo(QFileInfo(root).path()).isDir()) {
        *error = QStringLiteral("报告文件夹所在的文件夹不存在");
        return false;
    }
    if (!ownFolder(root, error))
        return false;
    // A folder of someone else's is left alone: the report replaces only
    // what an earlier report wrote.
    if (existed && !QDir(root).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden) &&
        !QFileInfo::exists(QDir(root).filePath(kMarker))) {
        *error = QStringLiteral("报告文件夹不是空的，也不是以前的报告");
        return false;
    }
    if (!writeFile(QDir(root).filePath(kMarker), "oral-exam-roster --html\n", error) ||
        !ownFolder(QDir(root).filePath(QStringLiteral("audio")), error) ||
        !ownFolder(QDir(root).filePath(QStringLiteral("wave")), error))
        return false;

    QList<Entry> entries;
    for (const Row &row : report.rows)
        for (const Recording &r : row.recordings)
            entries.append({&r, {}, false, {}, {}});
    for (const Recording &r : report.extra)
        entries.append({&r, {}, false, {}, {}});
    QStringList audioPaths;
    QList<SoundProfile> sounds;
    QList<qsizetype> decoding;
    {
        // The target is read here, on this thread only (it is not safe to
        // share); each recording is decoded from DIR as soon as it is there,
        // while the next one is fetched.
        DecodePool pool(threads);
        for (qsizetype i = 0; i < entries.size(); ++i) {
            Entry &e = entries[i];
            e.id = QStringLiteral("r%1").arg(i + 1, 3, 10, QLatin1Char('0'));
            const QString audio = QDir(root).filePath(QStringLiteral("audio/") + e.id + QStringLiteral(".mp3"));
            fetch(target, &e, audio);
            if (e.audio) {
                audioPaths.append(audio);
                decoding.append(i);
                pool.add(audio);
            }
        }
        sounds = pool.finish();
    }
    for (qsizetype k = 0; k < decoding.size(); ++k) {
        Entry &e = entries[decoding[k]];
        e.sound = sounds[k];
        if (!e.sound.decoded) {
            // Nothing a browser could play either: the row says why instead.
            e.audioProblem = e.sound.error;
            e.audio = false;
            QFile::remove(audioPaths[k]);
        } else if (!writeFile(QDir(root).filePath(QStringLiteral("wave/") + e.id + QStringLiteral(".svg")),
                              svgStrip(e).toUtf8(), error))
            return false;
    }
    QHash<const Recording *, const Entry *> byRecording;
    for (const Entry &e : entries)
        byRecording.insert(e.recording, &e);

    // The header's counts, by each candidate's deciding recording.
    int verified = 0, missing = 0, shortOnes = 0, withGaps = 0, withNoSignal = 0;
    QStringList days;
    for (const Row &row : report.rows) {
        const Recording *best = row.recordings.isEmpty() ? nullptr : &row.recordings[0];
        verified += best && best->complete();
        missing += row.status == QLatin1String("missing");
        shortOnes += best && best->isShort();
        withGaps += best && best->gaps > 0;
        withNoSignal += best && best->noSignal > 0;
        if (best && best->startTime.size() >= 10 && !days.contains(best->startTime.left(10)))
            days.append(best->startTime.left(10));
    }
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
    page += QStringLiteral("<p class=\"legend\"><span><i style=\"background:#d93025\"></i>中断</span>"
                           "<span><i style=\"background:#f4a300\"></i>无信号</span>"
                           "<span><i style=\"background:#888\"></i>静音（低于 -50 dBFS 至少 3 秒）</span></p>\n");
    page += QStringLiteral(
        "<table><thead><tr><th>考号</th><th>姓名</th><th>机位</th><th>状态</th><th>计划</th><th>录音</th>"
        "<th>录音与标记</th></tr></thead><tbody>\n");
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
        for (const Recording *r : recordings)
            page += recordingCell(*byRecording.value(r));
        page += QStringLiteral("</td></tr>\n");
    };
    for (const Row &row : report.rows) {
        QList<const Recording *> recordings;
        for (const Recording &r : row.recordings)
            recordings.append(&r);
        addRow(row.candidate.examNumber, row.candidate.name, row.status, recordings, QStringLiteral("candidate"));
    }
    for (const Recording &r : report.extra) {
        const QStringList problems = r.problems();
        addRow(r.examNumber, r.name, problems.isEmpty() ? QStringLiteral("verified") : problems[0], {&r},
               QStringLiteral("extra"));
    }
    page += QStringLiteral("</tbody></table>\n<script src=\"report.js\"></script></body></html>\n");

    return writeFile(QDir(root).filePath(QStringLiteral("report.css")), resource(QStringLiteral("report.css")),
                     error) &&
           writeFile(QDir(root).filePath(QStringLiteral("report.js")), resource(QStringLiteral("report.js")), error) &&
           writeFile(QDir(root).filePath(QStringLiteral("marks.csv")), marksCsv(report, byRecording), error) &&
           writeFile(QDir(root).filePath(QStringLiteral("index.html")), page.toUtf8(), error);
}

} // namespace Roster
