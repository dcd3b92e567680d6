#pragma once

// The examiner's roster: which candidate of a list has a recording on the
// collection target that is verified (its SHA-256 read back equals its
// manifest's) and complete, and which recordings belong to nobody on it.
// Reads the target only.

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

class DeliveryTarget;

namespace Roster {

struct Candidate
{
    QString examNumber;
    QString name;
};

// Reads a CSV of exam number and name (comma, semicolon or tab separated;
// quotes as spreadsheets write them; UTF-8, or GB18030 as Chinese Excel
// saves it). A first line whose first cell holds no digit is a header.
bool readCandidates(const QString &csvPath, QList<Candidate> *candidates, QString *error);
bool parseCandidates(const QByteArray &csv, QList<Candidate> *candidates, QString *error);

// A stretch of a recording, in seconds from its start.
struct Span
{
    double start = 0;
    double length = 0;
    QString cause;
};

// One recording found on the target.
struct Recording
{
    QString path; // on the target, "/"-separated below its root
    QString examNumber;
    QString name;
    QString station;
    QString startTime;
    QString stopTime;
    QString ending;
    QDateTime delivered; // when the recording was written on the target, where it says
    // "verified", "mismatch", "missing" (manifest without file),
    // "no-manifest", "unreadable" (its manifest or the file could not be
    // read; detail says why), "misnamed" (a manifest not named after the
    // recording it claims: it counts for nobody; path is the manifest's)
    QString check;
    QString detail;
    QString sha256;   // the manifest's, lower-case hex
    qint64 size = -1; // the manifest's
    double recordedSeconds = 0;
    int plannedSeconds = 0;
    int gaps = 0;
    int noSignal = 0;
    QList<Span> gapSpans;
    QList<Span> noSignalSpans;
    // Every exam number that claims this recording (its manifest, its file
    // name, a copy of the same bytes under another name); more than one
    // means it cannot count for any of them.
    QStringList claimedBy;

    bool isShort() const { return plannedSeconds > 0 && recordedSeconds < plannedSeconds - 2.0; }
    bool duplicate() const { return claimedBy.size() > 1; }
    bool complete() const { return check == QLatin1String("verified") && !isShort() && gaps == 0 && !duplicate(); }
    // What the examiner must look at, most serious first: the check when it
    // failed, then "duplicate", "short", "gaps", "no-signal"; empty when nothing.
    QStringList problems() const;
};

struct Row
{
    Candidate candidate;
    QString status;              // "verified", "missing", or the best recording's first problem
    QList<Recording> recordings; // the candidate's recordings, best first
};

struct Report
{
    QList<Row> rows;
    QList<Recording> extra; // recordings of no roster line
    bool allComplete = false;
};

// How much a target may make the roster read and wait: it may be a server
// that lies or never ends.
struct Bounds
{
    int maxDepth = 2; // <day>/<station>/<recording> below the root
    int maxListRequests = 5000;
    int maxFiles = 50000;
    qint64 maxManifestBytes = 1024 * 1024;
    qint64 baseTimeoutMs = 60000; // every request, plus the time its size takes
    qint64 minBytesPerSecond = 64 * 1024;
};

// Takes each recording's bytes as the roster reads them for its check, so
// that whoever keeps the recordings (the report) reads and hashes none of
// them twice. Called on the thread that runs build(), one recording at a
// time: begin, its bytes in order, end.
class RecordingKeeper
{
public:
    virtual ~RecordingKeeper() = default;
    // Before the recording at r.path is read.
    virtual void begin(const Recording &r) = 0;
    virtual void write(const char *data, qint64 size) = 0;
    // After its check: only a recording whose r.check is "verified" was the
    // manifest's bytes; anything else must not be kept.
    virtual void end(const Recording &r) = 0;
};

// Walks the target (every manifest and recording the layout puts below its
// root) and judges each candidate. A manifest or recording that cannot be
// read is a row that says so. False with *error when the target cannot be
// listed. keeper, when given, sees the bytes of every recording checked.
bool build(const QList<Candidate> &candidates, DeliveryTarget &target, Report *report, QString *error,
           const Bounds &bounds = {}, RecordingKeeper *keeper = nullptr);

// The Chinese words for a status or problem.
QString statusWords(const QString &status);

// Every printed field goes through these: control characters (C0, C1, DEL)
// and the bidirectional controls come out as visible escapes, so text from a
// manifest or a server cannot move the cursor, recolour or reorder a line.
QString printable(const QString &text);
QByteArray printableJson(const QByteArray &json);

QString toText(const Report &report);
QByteArray toJson(const Report &report);

} // namespace Roster
