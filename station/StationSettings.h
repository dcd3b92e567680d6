#pragma once

// The station's settings: one INI file, deployed by IT to every PC as
// /etc/xdg/oral-exam-recorder/oral-exam-recorder.ini (or under another
// XDG_CONFIG_DIRS entry) and overridden key by key by the user's own file
// under XDG_CONFIG_HOME (~/.config). A missing file is normal.
//
// Read once, on the main thread, before the application object exists and
// before any sound stream opens. Nothing here shows anything: an unusable
// value or file comes back as a sentence for the caller to show, the value is
// ignored and the next file's value (or the built-in default) is used.
//
// Nothing read here runs a command or is expanded beyond a leading "~" or
// $HOME in a path.

#include "station/CollectionTarget.h"

#include <QString>
#include <QStringList>

struct StationSettings
{
    // Absolute and clean, no trailing separator; empty: the program's folder.
    QString recordingFolder;
    // A PulseAudio source name; empty: the server's default source.
    QString source;
    // Never empty once read: the host name when no file names one.
    QString stationName;
    CollectionTarget collection;
    // [collection] maxKiBPerSecond in bytes; 0: as fast as the link goes.
    qint64 maxBytesPerSecond = 0;
    // A password is in the settings ([collection] or [room]) or a netrc file
    // is named: the process should stay out of core dumps.
    bool holdsSecrets = false;
    // One Chinese sentence per unusable file or value, naming the file and the
    // key (never a password).
    QStringList problems;
};

namespace StationSettingsFile {

// "oral-exam-recorder/oral-exam-recorder.ini" in each configuration folder,
// the user's first, then the XDG_CONFIG_DIRS entries in their order.
QStringList searchPaths();

// Reads the files of searchPaths(), or the given files (highest precedence
// first). Each key comes from the first file that holds a usable value.
StationSettings read();
StationSettings read(const QStringList &filesHighestFirst);

// Every key the settings files may hold, "group/key" as QSettings spells it.
// Any other key in a file is named among the problems.
QStringList knownKeys();

// "~", "~/…", "$HOME", "${HOME}" and "$HOME/…" at the start of a path become
// the home folder; nothing else changes.
QString expandHome(const QString &path);

// Names the settings' source for every sound stream of this process through
// PULSE_SOURCE, unless the environment already names one (which then wins).
// Call before any stream opens and before other threads exist. Returns the
// source the streams will use, empty for the server's default.
QString applySource(const StationSettings &settings);

// The source this process records from: PULSE_SOURCE, or "default".
QString sourceInUse();

// Creates the recording folder with its parents. False, with the system's
// reason, when it cannot be created or is not a folder.
bool prepareRecordingFolder(const QString &folder, QString *reason);

} // namespace StationSettingsFile
