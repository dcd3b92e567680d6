#pragma once

// The exam room around the exam window: the station's settings, the
// recording folder, the disk-space guard before and during a recording, and
// the manifest beside every recording. Everything but beforeApplication runs
// on the GUI thread. Boxes are shown only at start-up and when the start or
// the stop is pressed, never while a recording runs.

#include <QString>
#include <cstdint>
#include <optional>

class TForm8;
class TAudioRecord;
struct StationSettings;

namespace ExamRoom {

// How a recording ended, for its manifest.
enum class Ending { TimeUp, StopButton, Signal, Error };

// In main, before the application object exists: runs "--verify FILE.json"
// and returns its exit status; otherwise reads the settings, names their
// source for every sound stream (PULSE_SOURCE, unless already set) and
// returns nothing.
std::optional<int> beforeApplication(int argc, char *argv[]);

// After the application object, before the windows: shows what was wrong
// with the settings, and completes the manifests of recordings that a killed
// program left behind, saying which.
void prepareStation();

const StationSettings &settings();
// Tests: settings in place of the files'.
void setSettings(const StationSettings &settings);

// The settings' recording folder, or the program's folder; with its trailing
// separator.
QString recordingFolder();

// The start was pressed, the recorder has its FileName but is not open yet:
// creates the recording folder, checks that the manifest's name fits the
// file system and that the exam fits on the disk. Throws Platform::Error,
// whose text the error box shows, when the start must be refused.
void checkBeforeStart(const TAudioRecord &recorder, int examMinutes);

// The recorder has opened: writes the manifest in the state "recording" and
// watches the free space every 10 s until the stop. Failures go to the
// recorder's failure list, never to a box.
void recordingStarted(TForm8 &window, const QString &examNumber, const QString &name, int examMinutes);

// Spans in which the source gave no signal (seconds from the start of the
// recording), for the manifest of the running recording.
void noteNoSignal(TForm8 &window, double start, double length);

// The recorder has closed: completes the manifest. Returns what the user
// must be told when that failed, empty otherwise. stillWriting: the disk
// holds back the file's last bytes, which the program goes on writing; the
// manifest says "finishing" until lateWritesEnded.
QString recordingStopped(TForm8 &window, Ending ending, const QString &closeFailure, bool stillWriting = false);
// The last bytes of the stopped recording were written (whole) or given up
// on: the manifest is completed with the file's size and SHA-256 and the note.
QString lateWritesEnded(TForm8 &window, const QString &note, bool whole, int64_t size, const QString &sha256);

} // namespace ExamRoom
