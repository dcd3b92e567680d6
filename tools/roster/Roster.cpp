#include "tools/roster/Roster.h"

#include "delivery/DeliveryTarget.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringDecoder>

namespace Roster {

namespace {

QList<QStringList> parseCsv(const QString &text, QChar separator)
{
    QList<QStringList> rows;
    QStringList row;
    QString cell;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            if (c == QLatin1Char('"') && i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
                cell += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == separator) {
            row.append(cell.trimmed());
            cell.clear();
        } else if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
            if (c == QLatin1Char('\r') && i + 1 < text.size() && text[i + 1] == QLatin1Char('\n'))
                ++i;
            row.append(cell.trimmed());
            cell.clear();
            if (!(row.size() == 1 && row[0].isEmpty()))
                rows.append(row);
            row.clear();
        } else {
            cell += c;
        }
    }
    row.append(cell.trimmed());
    if (!(row.size() == 1 && row[0].isEmpty()))
        rows.append(row);
    return rows;
}

QString decode(const QByteArray &bytes, bool *ok)
{
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    *ok = !utf8.hasError();
    if (!*ok) {
        QStringDecoder gb("GB18030");
        if (gb.isValid()) {
            text = gb(bytes);
            *ok = !gb.hasError();
        }
    }
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    return text;
}

int rank(const Recording &r)
{
    if (r.complete())
        return r.noSignal ? 1 : 0;
    if (r.check == QLatin1String("verified"))
        return r.isShort() ? 3 : 2;
    return r.check == QLatin1String("mismatch") ? 4 : r.check == QLatin1String("no-manifest") ? 5 : 6;
}

QString statusWords(const QString &status)
{
    static const QHash<QString, QString> words{
        {QStringLiteral("verified"), QStringLiteral("已校验")},
        {QStringLiteral("missing"), QStringLiteral("缺少录音")},
        {QStringLiteral("mismatch"), QStringLiteral("校验值不符")},
        {QStringLiteral("no-manifest"), QStringLiteral("没有录音清单")},
        {QStringLiteral("short"), QStringLiteral("录音过短")},
        {QStringLiteral("gaps"), QStringLiteral("有中断")},
        {QStringLiteral("no-signal"), QStringLiteral("有无信号段")},
    };
    return words.value(status, status);
}

QJsonObject recordingJson(const Recording &r)
{
    QJsonArray problems;
    for (const QString &p : r.problems())
        problems.append(p);
    return QJsonObject{{QStringLiteral("path"), r.path},
                       {QStringLiteral("examNumber"), r.examNumber},
                       {QStringLiteral("name"), r.name},
                       {QStringLiteral("station"), r.station},
                       {QStringLiteral("startTime"), r.startTime},
                       {QStringLiteral("check"), r.check},
                       {QStringLiteral("recordedSeconds"), r.recordedSeconds},
                       {QStringLiteral("plannedSeconds"), r.plannedSeconds},
                       {QStringLiteral("gaps"), r.gaps},
                       {QStringLiteral("noSignal"), r.noSignal},
                       {QStringLiteral("complete"), r.complete()},
                       {QStringLiteral("problems"), problems}};
}

QString describe(const Recording &r)
{
    QStringList words;
    for (const QString &p : r.problems())
        words.append(statusWords(p));
    return QStringLiteral("%1 [%2 s / %3 s] %4")
        .arg(r.path, QString::number(r.recordedSeconds, 'f', 1), QString::number(r.plannedSeconds),
             words.isEmpty() ? statusWords(QStringLiteral("verified")) : words.join(QStringLiteral("，")));
}

} // namespace

QStringList Recording::problems() const
{
    QStringList p;
    if (check != QLatin1String("verified"))
        p.append(check);
    if (isShort())
        p.append(QStringLiteral("short"));
    if (gaps > 0)
        p.append(QStringLiteral("gaps"));
    if (noSignal > 0)
        p.append(QStringLiteral("no-signal"));
    return p;
}

bool parseCandidates(const QByteArray &csv, QList<Candidate> *candidates, QString *error)
{
    bool ok = false;
    const QString text = decode(csv, &ok);
    if (!ok) {
        *error = QStringLiteral("名单的编码无法识别（请存为 UTF-8 的 CSV）");
        return false;
    }
    const QString firstLine = text.section(QLatin1Char('\n'), 0, 0);
    const QChar separator = firstLine.contains(QLatin1Char('\t')) ? QLatin1Char('\t')
                            : firstLine.contains(QLatin1Char(';')) && !firstLine.contains(QLatin1Char(','))
                                ? QLatin1Char(';')
                                : QLatin1Char(',');
    const QList<QStringList> rows = parseCsv(text, separator);
    static const QRegularExpression digit(QStringLiteral("\\d"));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const QStringList &row = rows[i];
        if (i == 0 && !row[0].contains(digit))
            continue; // a header
        if (row[0].isEmpty())
            continue;
        candidates->append({row[0], row.value(1)});
    }
    if (candidates->isEmpty()) {
        *error = QStringLiteral("名单中没有考生");
        return false;
    }
    return true;
}

bool readCandidates(const QString &csvPath, QList<Candidate> *candidates, QString *error)
{
    QFile file(csvPath);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("无法读取名单 %1：%2").arg(csvPath, file.errorString());
        return false;
    }
    return parseCandidates(file.readAll(), candidates, error);
}

bool build(const QList<Candidate> &candidates, DeliveryTarget &target, Report *report, QString *error)
{
    QList<QStringList> files;
    if (!target.list(&files, error))
        return false;
    QHash<QString, bool> present;
    for (const QStringList &f : files)
        present.insert(f.join(QLatin1Char('/')), true);

    QList<Recording> found;
    QHash<QString, bool> described; // recordings a manifest speaks for
    for (const QStringList &f : files) {
        if (!f.last().endsWith(QLatin1String(".json")))
            continue;
        QByteArray data;
        if (!target.read(f, &data, error))
            return false;
        const QJsonObject m = QJsonDocument::fromJson(data).object();
        if (m.value(QStringLiteral("schema")).toString() != QLatin1String("oral-exam-recording"))
            continue;
        QStringList recordingPath = f;
        recordingPath.last() = Delivery::safeSegment(m.value(QStringLiteral("file")).toString());
        Recording r;
        r.path = recordingPath.join(QLatin1Char('/'));
        r.examNumber = m.value(QStringLiteral("examNumber")).toString().trimmed();
        r.name = m.value(QStringLiteral("name")).toString();
        r.station = m.value(QStringLiteral("station")).toString();
        r.startTime = m.value(QStringLiteral("startTime")).toString();
        r.recordedSeconds = m.value(QStringLiteral("recordedSeconds")).toDouble();
        r.plannedSeconds = m.value(QStringLiteral("plannedSeconds")).toInt();
        r.gaps = int(m.value(QStringLiteral("gaps")).toArray().size());
        r.noSignal = int(m.value(QStringLiteral("noSignal")).toArray().size());
        described.insert(r.path, true);
        if (!present.contains(r.path)) {
            r.check = QStringLiteral("missing");
        } else {
            QByteArray sha;
            qint64 size = 0;
            bool exists = false;
            if (!target.digest(recordingPath, &sha, &size, &exists, error))
                return false;
            const bool same = exists && sha.toHex() == m.value(QStringLiteral("sha256")).toString().toLatin1() &&
                              size == m.value(QStringLiteral("size")).toInteger(-1);
            r.check = same ? QStringLiteral("verified") : QStringLiteral("mismatch");
        }
        found.append(r);
    }
    // Recordings that arrived without a manifest: the file name still tells
    // whose they are (<yymmddhhmmss>_<number>_<name>).
    static const QRegularExpression named(QStringLiteral("^\\d{12}_([^_]*)_(.*)\\.[^.]+$"));
    for (const QStringList &f : files) {
        const QString path = f.join(QLatin1Char('/'));
        if (f.last().endsWith(QLatin1String(".json")) || described.contains(path))
            continue;
        Recording r;
        r.path = path;
        r.check = QStringLiteral("no-manifest");
        const auto m = named.match(f.last());
        if (m.hasMatch()) {
            r.examNumber = m.captured(1);
            r.name = m.captured(2);
        }
        if (f.size() >= 2)
            r.station = f[f.size() - 2];
        found.append(r);
    }

    report->rows.clear();
    report->extra.clear();
    report->allComplete = true;
    QHash<QString, bool> onRoster;
    for (const Candidate &c : candidates) {
        onRoster.insert(c.examNumber, true);
        Row row;
        row.candidate = c;
        for (const Recording &r : found)
            if (r.examNumber == c.examNumber)
                row.recordings.append(r);
        std::stable_sort(row.recordings.begin(), row.recordings.end(),
                         [](const Recording &a, const Recording &b) { return rank(a) < rank(b); });
        if (row.recordings.isEmpty() || row.recordings[0].check == QLatin1String("missing")) {
            row.status = QStringLiteral("missing");
        } else {
            const QStringList problems = row.recordings[0].problems();
            row.status = problems.isEmpty() ? QStringLiteral("verified") : problems[0];
        }
        if (row.recordings.isEmpty() || !row.recordings[0].complete())
            report->allComplete = false;
        report->rows.append(row);
    }
    for (const Recording &r : found)
        if (!onRoster.contains(r.examNumber))
            report->extra.append(r);
    return true;
}

QString toText(const Report &report)
{
    QString out;
    int complete = 0;
    for (const Row &row : report.rows) {
        if (!row.recordings.isEmpty() && row.recordings[0].complete())
            ++complete;
        out += QStringLiteral("%1\t%2\t%3\n").arg(row.candidate.examNumber, row.candidate.name, statusWords(row.status));
        for (const Recording &r : row.recordings)
            out += QStringLiteral("\t\t%1\n").arg(describe(r));
    }
    if (!report.extra.isEmpty()) {
        out += QStringLiteral("\n不在名单上的录音：\n");
        for (const Recording &r : report.extra)
            out += QStringLiteral("\t%1\t%2\t%3\n").arg(r.examNumber, r.name, describe(r));
    }
    out += QStringLiteral("\n%1 名考生中 %2 名有完整且已校验的录音。\n").arg(report.rows.size()).arg(complete);
    return out;
}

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
    return QJsonDocument(QJsonObject{{QStringLiteral("candidates"), rows},
                                     {QStringLiteral("notOnRoster"), extra},
                                     {QStringLiteral("allComplete"), report.allComplete}})
        .toJson();
}

} // namespace Roster
