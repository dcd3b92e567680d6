/*
 * Turns a roster CSV and a listing of the collection target into a verdict per candidate.
 * parseCandidates decodes the CSV, picks its separator and keeps number and name. build() lists
 * the target once, has Walk read the manifests and hash the recordings they describe, adds
 * recordings without a manifest, spreads claims between equal hashes and then fills the rows.
 * These stages share Walk's lists, so their order matters: described must be full before the
 * search for recordings without a manifest, and claimedBy must be final before rows take their
 * copies of the recordings.
 */
#include "tools/roster/Roster.h"

#include "delivery/DeliveryTarget.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QRegularExpression>
#include <QStringDecoder>

namespace Roster {

namespace {

// Goes through the text one character at a time, with quoted as the only state: inside quotes a
// separator or line break is plain text. Rows holding just one empty cell are dropped, so each row
// returned has at least one cell and callers may use row[0] unchecked.
QList<QStringList> parseCsv(const QString &text, QChar separator)
{
    QList<QStringList> rows;
    QStringList row;
    QString cell;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (quoted) {
            // A doubled quote inside quotes stands for one quote, and the second is skipped so
            // that it does not close the cell: "a ""b""" gives a "b".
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
            // CR LF counts as one line end; a lone CR or LF ends a row too.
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
    // The last line may lack a line end, so what is left is flushed here. After an unclosed quote
    // this is one cell with the whole rest of the text.
    row.append(cell.trimmed());
    if (!(row.size() == 1 && row[0].isEmpty()))
        rows.append(row);
    return rows;
}

QString decode(const QByteArray &bytes, bool *ok)
{
    // UTF-8 goes first because it is strict: GB18030 Chinese text rarely passes as valid UTF-8,
    // while the reverse test would tell little. Stateless makes a sequence cut off at the end
    // count as an error.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(bytes);
    *ok = !utf8.hasError();
    if (!*ok) {
        QStringDecoder gb("GB18030");
        // Qt may be built without this codec; *ok then stays false and the caller reports the
        // encoding.
        if (gb.isValid()) {
            text = gb(bytes);
            *ok = !gb.hasError();
        }
    }
    // A byte order mark still in the text would become part of the first cell, as trimmed() does
    // not take it for a space.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    return text;
}

// Sort key for a candidate's recordings, lower is better: 0 and 1 are complete, 2 to 4 verified
// but with gaps, short or duplicate, 5 to 8 follow the list below, and a check not in it
// ("missing") gets 9.
int rank(const Recording &r)
{
    if (r.complete())
        return r.noSignal ? 1 : 0;
    if (r.check == QLatin1String("verified"))
        return r.duplicate() ? 4 : r.isShort() ? 3 : 2;
    static const QStringList order{QStringLiteral("mismatch"), QStringLiteral("unreadable"),
                                   QStringLiteral("no-manifest"), QStringLiteral("misnamed")};
    const qsizetype i = order.indexOf(r.check);
    return 5 + int(i < 0 ? order.size() : i);
}

// A part of a file name as the recorder makes it from what was typed.
QString namePart(const QString &typed)
{
    // manifest() compares the result with a real file name, so the replacement must match the
    // recorder's: "12/3" becomes "12_3".
    QString part = typed;
    for (QChar &c : part)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            c = QLatin1Char('_');
    return part;
}

// <yymmddhhmmss>_<number>_<name>: the number the recorder put in a file name.
const QRegularExpression &recordingName()
{
    // The number ends at the first underscore and the name at the last dot:
    // 250101093000_0012_Li.Wei.wav gives "0012" and "Li.Wei". A number that itself holds an
    // underscore is cut short, which manifest() allows for.
    static const QRegularExpression named(QStringLiteral("^\\d{12}_([^_]*)_(.*)\\.[^.]+$"),
                                          QRegularExpression::DotMatchesEverythingOption);
    return named;
}

// A value that is not an array gives no spans. An element that is not an object still gives a span
// of zeros, so the count of gaps stays the length of the manifest's array.
QList<Span> spans(const QJsonValue &value)
{
    QList<Span> out;
    for (const QJsonValue &v : value.toArray()) {
        const QJsonObject o = v.toObject();
        out.append({o.value(QStringLiteral("start")).toDouble(), o.value(QStringLiteral("length")).toDouble(),
                    o.value(QStringLiteral("cause")).toString()});
    }
    return out;
}

// Keeps claimedBy free of empty and repeated numbers. duplicate() just counts its entries, so a
// repeat would turn one candidate's recording into a disputed one.
void addClaim(Recording *r, const QString &number)
{
    if (!number.isEmpty() && !r->claimedBy.contains(number))
        r->claimedBy.append(number);
}

} // namespace

// The order of the tests is the order of seriousness: build() takes the first entry as the row's
// status.
QStringList Recording::problems() const
{
    QStringList p;
    if (check != QLatin1String("verified"))
        p.append(check);
    if (duplicate())
        p.append(QStringLiteral("duplicate"));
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
    // Judged by the first line alone: a tab wins, a semicolon counts only where there is no comma,
    // and anything else means comma, also for a list with a single column.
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
        // A line such as ",Li" has a name but no number to match recordings by.
        if (row[0].isEmpty())
            continue;
        // value(1) gives an empty name where the line has one cell.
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

namespace {

// State of one pass over the target. build() fills it by position, so the order of the fields is
// part of that call.
struct Walk
{
    DeliveryTarget &target;
    const Bounds &bounds;
    // Paths from the listing, joined with "/", used as a set: check() looks here before it asks
    // the target for a recording.
    QHash<QString, bool> present;
    QList<Recording> found;
    QHash<QString, bool> described; // recordings a manifest speaks for
    RecordingKeeper *keeper = nullptr;

    // Sets the target's limits for the next request, so it has to be called before each one. The
    // time grows with the size allowed: with the default bounds a manifest of 1 MiB gets 60000 +
    // 1048576 * 1000 / 65536 = 76000 ms.
    void bound(qint64 bytes)
    {
        DeliveryTarget::ReadBounds b;
        b.maxBytes = bytes;
        b.timeoutMs = bounds.baseTimeoutMs + (bytes > 0 ? bytes * 1000 / bounds.minBytesPerSecond : 0);
        b.maxDepth = bounds.maxDepth;
        b.maxRequests = bounds.maxListRequests;
        b.maxFiles = bounds.maxFiles;
        target.setReadBounds(b);
    }
    void manifest(const QStringList &f);
    void check(Recording *r, const QStringList &recordingPath);
};

// Judges one .json file and adds at most one Recording to found. A file that is not a recording
// manifest leaves no trace, an unreadable one becomes a row with what its name tells, and a good
// one goes on to check().
void Walk::manifest(const QStringList &f)
{
    QStringList recordingPath = f;
    recordingPath.last().chop(5); // ".json"
    const QString path = recordingPath.join(QLatin1Char('/'));
    Recording r;
    r.path = path;
    QByteArray data;
    QString why;
    bound(bounds.maxManifestBytes);
    QJsonParseError parsed{};
    if (target.read(f, &data, &why)) {
        const QJsonDocument doc = QJsonDocument::fromJson(data, &parsed);
        // An array parses without an error but has no fields to read, so it is given one here.
        if (parsed.error == QJsonParseError::NoError && !doc.isObject())
            parsed.error = QJsonParseError::IllegalValue;
        if (parsed.error != QJsonParseError::NoError)
            why = QStringLiteral("录音清单不是有效的 JSON");
    }
    if (!why.isEmpty()) {
        // The row says what went wrong; the name may still say whose it was.
        if (!present.contains(path) && !recordingName().match(recordingPath.last()).hasMatch())
            return; // some other file that happens to end in .json
        r.check = QStringLiteral("unreadable");
        r.detail = why;
        const auto named = recordingName().match(recordingPath.last());
        r.examNumber = named.captured(1);
        r.name = named.captured(2);
        if (f.size() >= 2)
            r.station = f[f.size() - 2];
        addClaim(&r, r.examNumber);
        // Marked although the manifest could not be read, or build() would list the same recording
        // again as "no-manifest".
        described.insert(path, true);
        found.append(r);
        return;
    }
    const QJsonObject m = QJsonDocument::fromJson(data).object();
    // Valid JSON of another kind. The path is not marked as described, so a recording beside it
    // still shows up as "no-manifest".
    if (m.value(QStringLiteral("schema")).toString() != QLatin1String("oral-exam-recording"))
        return;
    r.examNumber = m.value(QStringLiteral("examNumber")).toString().trimmed();
    r.name = m.value(QStringLiteral("name")).toString();
    r.station = m.value(QStringLiteral("station")).toString();
    r.startTime = m.value(QStringLiteral("startTime")).toString();
    r.stopTime = m.value(QStringLiteral("stopTime")).toString();
    r.ending = m.value(QStringLiteral("ending")).toString();
    r.sha256 = m.value(QStringLiteral("sha256")).toString();
    // A missing size becomes -1, which no byte count equals, so the recording cannot come out as
    // verified.
    r.size = m.value(QStringLiteral("size")).toInteger(-1);
    r.recordedSeconds = m.value(QStringLiteral("recordedSeconds")).toDouble();
    r.plannedSeconds = m.value(QStringLiteral("plannedSeconds")).toInt();
    r.gapSpans = spans(m.value(QStringLiteral("gaps")));
    r.noSignalSpans = spans(m.value(QStringLiteral("noSignal")));
    r.gaps = int(r.gapSpans.size());
    r.noSignal = int(r.noSignalSpans.size());
    addClaim(&r, r.examNumber);
    // A manifest speaks only for the recording it is named after: a copy
    // under another name cannot make one recording count twice.
    const QString file = Delivery::safeSegment(m.value(QStringLiteral("file")).toString());
    // Returns without marking the path as described: a recording that lies there is then judged by
    // its own name, as "no-manifest".
    if (file != recordingPath.last()) {
        r.path = f.join(QLatin1Char('/'));
        r.check = QStringLiteral("misnamed");
        r.detail = QStringLiteral("清单名不是“%1.json”").arg(file);
        found.append(r);
        return;
    }
    const auto named = recordingName().match(file);
    // mid(13) skips the twelve digits and the underscore. The whole prefix is compared, not the
    // captured number: for exam number "A_1" the pattern captures just "A", which would add a
    // false second claim. Where the name really carries another number, both claim the recording
    // and it becomes a duplicate.
    if (named.hasMatch() && !file.mid(13).startsWith(namePart(r.examNumber) + QLatin1Char('_')))
        addClaim(&r, named.captured(1));
    described.insert(path, true);
    check(&r, recordingPath);
    found.append(r);
}

// Sets r->check to "missing", "unreadable", "mismatch" or "verified". The keeper sees a begin and
// an end for each recording that is read, also when reading fails, and neither for a missing one.
void Walk::check(Recording *r, const QStringList &recordingPath)
{
    if (!present.contains(r->path)) {
        r->check = QStringLiteral("missing");
        return;
    }
    r->delivered = target.listedTime(recordingPath);
    const qint64 expected = r->size;
    QByteArray sha;
    qint64 size = 0;
    bool exists = false;
    QString why;
    // Reading stops one byte past the manifest's size: more is wrong already.
    bound(expected >= 0 ? expected + 1 : 0);
    DeliveryTarget::Copy copy;
    if (keeper) {
        keeper->begin(*r);
        copy = [this](const char *data, qint64 n) { keeper->write(data, n); };
    }
    if (!target.digest(recordingPath, expected, &sha, &size, &exists, &why, copy)) {
        r->check = QStringLiteral("unreadable");
        r->detail = why;
    } else {
        // toHex() gives lower-case digits and the comparison is exact, so the manifest's hash must
        // be lower-case too.
        const bool same = exists && sha.toHex() == r->sha256.toLatin1() && size == expected;
        r->check = same ? QStringLiteral("verified") : QStringLiteral("mismatch");
    }
    if (keeper)
        keeper->end(*r);
}

} // namespace

bool build(const QList<Candidate> &candidates, DeliveryTarget &target, Report *report, QString *error,
           const Bounds &bounds, RecordingKeeper *keeper)
{
    Walk walk{target, bounds, {}, {}, {}, keeper};
    QList<QStringList> listed;
    walk.bound(0);
    if (!target.list(&listed, error))
        return false;
    QList<QStringList> files;
    // maxDepth counts directories, and the file name is one part more: with 2,
    // day/station/recording passes and a fourth part does not.
    for (const QStringList &f : listed)
        if (f.size() <= bounds.maxDepth + 1) // what lies deeper is no station's delivery
            files.append(f);
    for (const QStringList &f : files)
        walk.present.insert(f.join(QLatin1Char('/')), true);

    // All manifests come before the next loop, which relies on described to tell which recordings
    // are still unexplained.
    for (const QStringList &f : files)
        if (f.last().endsWith(QLatin1String(".json")))
            walk.manifest(f);
    QList<Recording> &found = walk.found;
    // Recordings that arrived without a manifest: the file name still tells
    // whose they are.
    for (const QStringList &f : files) {
        const QString path = f.join(QLatin1Char('/'));
        if (f.last().endsWith(QLatin1String(".json")) || walk.described.contains(path))
            continue;
        Recording r;
        r.path = path;
        r.check = QStringLiteral("no-manifest");
        const auto m = recordingName().match(f.last());
        if (m.hasMatch()) {
            r.examNumber = m.captured(1);
            r.name = m.captured(2);
        }
        addClaim(&r, r.examNumber);
        if (f.size() >= 2)
            r.station = f[f.size() - 2];
        found.append(r);
    }
    // The same bytes under two names with two candidates' manifests: one
    // recording claimed twice.
    QHash<QString, QStringList> bySha;
    // Collects all numbers per hash before any are written back. If A and B each have a verified
    // copy of the same bytes, both copies end up claimed by A and B and count for neither; two
    // copies under A alone stay one claim.
    for (const Recording &r : found)
        if (r.check == QLatin1String("verified"))
            for (const QString &n : r.claimedBy)
                if (!bySha[r.sha256].contains(n))
                    bySha[r.sha256].append(n);
    for (Recording &r : found)
        if (r.check == QLatin1String("verified"))
            for (const QString &n : bySha.value(r.sha256))
                addClaim(&r, n);

    report->rows.clear();
    report->extra.clear();
    report->allComplete = true;
    QHash<QString, bool> onRoster;
    for (const Candidate &c : candidates) {
        onRoster.insert(c.examNumber, true);
        Row row;
        row.candidate = c;
        // A recording with several claims is copied into the row of each claimant, so everyone
        // concerned sees it.
        for (const Recording &r : found)
            if (r.claimedBy.contains(c.examNumber))
                row.recordings.append(r);
        // Stable, so recordings of equal rank keep the order in which they were found. What
        // follows judges the candidate by recordings[0] alone.
        std::stable_sort(row.recordings.begin(), row.recordings.end(),
                         [](const Recording &a, const Recording &b) { return rank(a) < rank(b); });
        // "missing" ranks last, so when it comes first the candidate has nothing but manifests
        // without files.
        if (row.recordings.isEmpty() || row.recordings[0].check == QLatin1String("missing")) {
            row.status = QStringLiteral("missing");
        } else {
            const QStringList problems = row.recordings[0].problems();
            row.status = problems.isEmpty() ? QStringLiteral("verified") : problems[0];
        }
        // Asks complete(), not the status: a complete recording with a no-signal span has the
        // status "no-signal" and still counts.
        if (row.recordings.isEmpty() || !row.recordings[0].complete())
            report->allComplete = false;
        report->rows.append(row);
    }
    for (const Recording &r : found) {
        bool anyOnRoster = false;
        for (const QString &n : r.claimedBy)
            anyOnRoster = anyOnRoster || onRoster.contains(n);
        if (!anyOnRoster)
            report->extra.append(r);
        // Something on the target the examiner must look at.
        if (r.duplicate() || r.check == QLatin1String("misnamed") || r.check == QLatin1String("unreadable"))
            report->allComplete = false;
    }
    return true;
}

} // namespace Roster
