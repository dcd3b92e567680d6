#pragma once

// The examiner's roster: which candidate of a list has a recording on the
// collection target that is verified (its SHA-256 read back equals its
// manifest's) and complete, and which recordings belong to nobody on it.
// Reads the target only.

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

// One recording found on the target.
struct Recording
{
    QString path;          // on the target, "/"-separated below its root
    QString examNumber;
    QString name;
    QString station;
    QString startTime;
    QString check;         // "verified", "mismatch", "missing" (manifest without file), "no-manifest"
    double recordedSeconds = 0;
    int plannedSeconds = 0;
    int gaps = 0;
    int noSignal = 0;

    bool isShort() const { return plannedSeconds > 0 && recordedSeconds < plannedSeconds - 2.0; }
    bool complete() const { return check == QLatin1String("verified") && !isShort() && gaps == 0; }
    // What the examiner must look at, most serious first: the check when it
    // failed, then "short", "gaps", "no-signal"; empty when nothing.
    QStringList problems() const;
};

struct Row
{
    Candidate candidate;
    QString status; // "verified", "missing", or the best recording's first problem
    QList<Recording> recordings; // the candidate's recordings, best first
};

struct Report
{
    QList<Row> rows;
    QList<Recording> extra; // recordings of no roster line
    bool allComplete = false;
};

// Walks the target (every manifest and recording below its root) and judges
// each candidate. False with *error when the target cannot be listed.
bool build(const QList<Candidate> &candidates, DeliveryTarget &target, Report *report, QString *error);

QString toText(const Report &report);
QByteArray toJson(const Report &report);

} // namespace Roster
