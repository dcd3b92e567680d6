#pragma once

// The manifest beside every recording ("<recording file name>.json"): who,
// where, when, how long, how it ended, what went wrong, and the size and
// SHA-256 that prove the file complete. docs/manifest.md describes the keys.
// Written atomically: a reader (or a crash) sees the old manifest or the new
// one, never a part. Nothing secret is ever written to it.
//
// Plain functions on files; the caller's thread (the GUI thread in the
// program). Hashing reads the whole recording.

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

struct RecordingManifest
{
    struct Span
    {
        double start = 0; // seconds from the start of the recording
        double length = 0;
        QString cause; // gaps only, Chinese
    };

    QString state = QStringLiteral("recording");
    QString file; // the recording's name, no folder
    qint64 size = 0;
    QString sha256;
    QString examNumber; // as typed
    QString name;       // as typed
    QString station;
    QString programVersion;
    QDateTime startTime;
    QDateTime stopTime;
    qint64 plannedSeconds = 0;
    double recordedSeconds = 0;
    QString sourceName;
    QString sourceDescription;
    int sampleRate = 0;
    int channels = 0;
    int bitsPerSample = 0;
    int mp3BitRate = 0; // kbit/s
    int mp3MaxBitRate = 0;
    bool mp3Vbr = false;
    QString mp3Quality;
    int mp3VbrQuality = 0;
    QString ending; // empty while recording
    // Whether the file holds every second recorded (false while recording);
    // how the recording ended is the ending's to say.
    bool fileComplete = false;
    // Bytes of a torn last frame cut off the file when a killed program's
    // recording was completed at the next start.
    qint64 trimmedBytes = 0;
    QStringList failures;
    QList<Span> gaps;
    QList<Span> noSignal;

    QJsonObject toJson() const;
};

namespace Manifest {

inline const QString kSchema = QStringLiteral("oral-exam-recording");
constexpr int kSchemaVersion = 1;

// How a recording ended, as the manifest spells it.
inline const QString kTimeUp = QStringLiteral("time-up");
inline const QString kStopButton = QStringLiteral("stop-button");
inline const QString kSignal = QStringLiteral("signal");
inline const QString kError = QStringLiteral("error");
inline const QString kInterrupted = QStringLiteral("interrupted");

// "<recording>.json".
QString pathFor(const QString &recordingPath);

// ISO 8601 local time with its UTC offset: 2026-12-13T09:30:05+08:00. Empty
// for an invalid time.
QString isoTime(const QDateTime &time);

// Writes the bytes to a hidden temporary file in the same folder, syncs it,
// renames it over the path and syncs the folder. False, with the reason,
// when any step fails; the temporary file is then removed.
bool writeFileAtomically(const QString &path, const QByteArray &bytes, QString *reason);
bool write(const QString &path, const RecordingManifest &manifest, QString *reason);
bool write(const QString &path, const QJsonObject &manifest, QString *reason);

// The manifest's JSON object, nothing when the file is not a manifest of
// this schema (with the reason).
std::optional<QJsonObject> read(const QString &path, QString *reason);

// The recording a manifest names: its "file" in the manifest's folder, or
// nothing when "file" is not one plain file name (a manifest never points
// outside its folder).
std::optional<QString> recordingOf(const QString &manifestPath, const QJsonObject &manifest);

// Size and lower-case hex SHA-256 of a file.
bool measure(const QString &path, qint64 *size, QString *sha256, QString *reason);
// The same of the first length bytes of an open file (all of it for -1).
bool measureOpen(int fd, qint64 length, qint64 *size, QString *sha256, QString *reason);

// Opens a plain file without following a link and without waiting on a FIFO
// or a device (anything but a plain file is refused): the descriptor, or -1
// with the reason.
int openRegularFile(const QString &path, int flags, QString *reason);
bool readRegularFile(const QString &path, QByteArray *bytes, QString *reason);

// Completes every manifest in the folder that still says "recording" while
// no program writes its recording (one held aside for it is put in place
// instead, and is no interruption): size, SHA-256, the stop time (the
// recording's last change), "interrupted", and for a constant bit rate MP3
// the recorded length its size holds. Returns the recordings completed;
// manifests that could not be completed go to *problems with the reason.
// A manifest that a recording which ended normally left only in memory,
// because its own folder no longer takes files (a file system gone
// read-only: not even the manifest's own file can be rewritten there) is
// written to the user's state folder instead, and put in place by the next
// start's completion, which then does not call the recording interrupted.
QString heldFolder();
bool holdAside(const QString &manifestPath, const QJsonObject &manifest, QString *reason);
// Puts the manifest held aside for manifestPath in place, when it is the
// one of the recording onDisk describes.
enum class PutBack { NoneHeld, Done, Failed };
PutBack putBackHeld(const QString &manifestPath, const QJsonObject &onDisk, QString *reason);

QStringList completeInterrupted(const QString &folder, QStringList *problems);

} // namespace Manifest
