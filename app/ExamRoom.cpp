#include "app/ExamRoom.h"

#include "app/HealthPanel.h"

#include "ProgramVersion.h"
#include "app/ExamWindow.h"
#include "station/DiskGuard.h"
#include "station/Manifest.h"
#include "station/StationSettings.h"
#include "station/Verify.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Shell.h"
#include "recorder/AudioRecord.h"
#include "room/RoomSettings.h"

#include <QDir>
#include <QFileInfo>
#include <QSysInfo>
#include <QTimer>
#include <QFile>
#include <cerrno>
#include <cmath>
#include <unistd.h>
#include <cstring>

namespace ExamRoom {

namespace {

StationSettings &storedSettings()
{
    static StationSettings s = [] {
        StationSettings defaults;
        defaults.stationName = QSysInfo::machineHostName();
        return defaults;
    }();
    return s;
}

QString shown(const QString &path)
{
    return QDir::toNativeSeparators(QDir::cleanPath(path));
}

QString qualityName(lQUALITY quality)
{
    static const char *const names[] = {"NORMAL", "LOW", "HIGH", "VOICE"};
    return quality < std::size(names) ? QString::fromLatin1(names[quality]) : QString::number(int(quality));
}

QString endingName(Ending ending)
{
    switch (ending) {
    case Ending::TimeUp:
        return Manifest::kTimeUp;
    case Ending::StopButton:
        return Manifest::kStopButton;
    case Ending::Signal:
        return Manifest::kSignal;
    case Ending::Error:
        break;
    }
    return Manifest::kError;
}

// One running recording: its manifest, kept current every 10 s with what the
// recording has met so far (so a killed program leaves the failures up to
// then), and the free-space watch. A child of the window, gone at the stop.
class RecordingWatch : public QObject
{
    Q_OBJECT

public:
    RecordingWatch(TForm8 &window, RecordingManifest manifest)
        : QObject(&window), m_window(window), m_manifest(std::move(manifest)),
          m_path(Manifest::pathFor(window.AudioRecord1->OutputPath())),
          m_bytesPerSecond(DiskGuard::outputBytesPerSecond(*window.AudioRecord1))
    {
        m_timer.setInterval(10 * 1000);
        connect(&m_timer, &QTimer::timeout, this, &RecordingWatch::check);
        m_timer.start();
        save();
    }

    RecordingManifest &manifest() { return m_manifest; }

    // Takes in what the recorder knows now.
    void refresh()
    {
        const TAudioRecord &recorder = *m_window.AudioRecord1;
        m_manifest.recordedSeconds = recorder.RecordedSeconds();
        m_manifest.failures = recorder.Failures();
        m_manifest.gaps.clear();
        for (const TAudioRecord::TGap &gap : recorder.Gaps())
            m_manifest.gaps.append({gap.start, gap.length, gap.cause});
    }

    // Writes the manifest as the recording stands; a failure goes to the
    // recorder's list, once.
    void save()
    {
        refresh();
        QString why;
        if (Manifest::write(m_path, m_manifest, &why) || m_writeFailed)
            return;
        // A folder taken away is made again by the recorder at its next
        // batch, and the next save follows it; the recorder tells of it.
        if (!QFileInfo(QFileInfo(m_path).absolutePath()).isDir())
            return;
        // The recording's own file system went read-only: the manifest waits
        // with the sound, and is written with it once it takes files again
        // (or held aside at the stop).
        if (m_window.AudioRecord1->WritesHeldReadOnly()) {
            m_window.AudioRecord1->noteHarmless(
                QStringLiteral("录音记录 %1 暂时无法写入（文件系统只读），恢复可写后自动补写").arg(shown(m_path)),
                QString());
            return;
        }
        m_writeFailed = true;
        m_window.AudioRecord1->noteFailure(QStringLiteral("无法写入录音记录 %1").arg(shown(m_path)), why);
    }

    // The end of the recording: the manifest complete with the file's size
    // and SHA-256.
    QString complete(Ending ending, const QString &closeFailure, bool stillWriting)
    {
        m_timer.stop();
        const TAudioRecord &recorder = *m_window.AudioRecord1;
        // Bytes still bound for a full disk: the recording has ended, its
        // file not yet; the next start must not take that for a crash.
        m_manifest.state = stillWriting ? QStringLiteral("finishing") : QStringLiteral("complete");
        m_manifest.stopTime = Platform::NowDateTime();
        m_manifest.ending = endingName(ending);
        m_manifest.fileComplete = !stillWriting && closeFailure.isEmpty() && recorder.LostNothing();
        m_wholeOnceWritten = closeFailure.isEmpty() && recorder.LostNothing(true);
        QString reason;
        // What the recorder wrote, whatever became of the file since; read
        // from the file only when the recorder cannot tell.
        int64_t written = 0;
        if (stillWriting) {
            m_manifest.size = 0;
            m_manifest.sha256.clear();
        } else if (recorder.WrittenDigest(&written, &m_manifest.sha256)) {
            m_manifest.size = written;
        } else if (!Manifest::measure(recorder.OutputPath(), &m_manifest.size, &m_manifest.sha256, &reason)) {
            m_manifest.size = 0;
            m_manifest.sha256.clear();
        }
        refresh();
        QStringList failures = m_manifest.failures;
        if (!closeFailure.isEmpty() && !failures.contains(closeFailure))
            failures.append(closeFailure);
        if (!reason.isEmpty())
            failures.append(QStringLiteral("无法读取录音文件以计算校验值：%1").arg(reason));
        m_manifest.failures = failures;
        return writeLast(stillWriting);
    }

    // What the stop could not write has been written, or given up on.
    QString completeLate(const QString &note, bool whole, int64_t size, const QString &sha256)
    {
        m_manifest.state = QStringLiteral("complete");
        m_manifest.fileComplete = whole && m_wholeOnceWritten;
        m_manifest.size = size;
        m_manifest.sha256 = sha256;
        m_manifest.failures.append(note);
        return writeLast(false);
    }

private:
    // The stop's manifest. Where its folder takes no file at all (a file
    // system gone read-only), the complete one is held aside for the next
    // start to put in place; a "finishing" one is not, its completion
    // follows.
    QString writeLast(bool more)
    {
        QString writeFailure;
        if (Manifest::write(m_path, m_manifest, &writeFailure))
            return QString();
        const QString failure = QStringLiteral("无法写入录音记录 %1：%2").arg(shown(m_path), writeFailure);
        QString heldFailure;
        if (more)
            return failure;
        if (!Manifest::holdAside(m_path, m_manifest.toJson(), &heldFailure))
            return failure + QStringLiteral("；也无法暂存到 %1：%2").arg(shown(Manifest::heldFolder()), heldFailure);
        return failure +
               QStringLiteral("；已暂存到 %1，下次启动程序时写回录音文件夹").arg(shown(Manifest::heldFolder()));
    }

    void check()
    {
        TAudioRecord &recorder = *m_window.AudioRecord1;
        if (!recorder.Active())
            return;
        const QString folder = QFileInfo(m_path).absolutePath();
        QString reason;
        const qint64 free = DiskGuard::freeBytes(folder, &reason);
        const qint64 planned = m_manifest.plannedSeconds;
        const auto remaining = qint64(std::ceil(double(planned) - recorder.RecordedSeconds()));
        const qint64 needed = DiskGuard::neededToFinish(m_bytesPerSecond, remaining, planned);
        // Told once: the status line and the stop list it.
        if (free < 0 && !m_freeUnknown) {
            m_freeUnknown = true;
            recorder.noteHarmless(QStringLiteral("无法查询录音文件夹的可用空间"), reason);
        } else if (free >= 0 && free < needed && !m_lowSpace) {
            m_lowSpace = true;
            recorder.noteHarmless(DiskGuard::lowSpaceWhat(), DiskGuard::lowSpaceReason(needed, free));
        }
        save();
    }

    TForm8 &m_window;
    RecordingManifest m_manifest;
    QString m_path;
    qint64 m_bytesPerSecond = 0;
    QTimer m_timer;
    bool m_lowSpace = false;
    bool m_freeUnknown = false;
    bool m_writeFailed = false;
    bool m_wholeOnceWritten = false; // whole, once what waits at the stop is written
};

RecordingWatch *watchOf(TForm8 &window)
{
    return window.findChild<RecordingWatch *>(QString(), Qt::FindDirectChildrenOnly);
}

} // namespace

std::optional<int> beforeApplication(int argc, char *argv[])
{
    if (argc >= 2 && std::strcmp(argv[1], "--verify") == 0)
        return Verify::runCommand(argc, argv);
    storedSettings() = StationSettingsFile::read();
    storedSettings().problems += Room::readRoomSettings(StationSettingsFile::searchPaths()).problems;
    StationSettingsFile::applySource(storedSettings());
    return std::nullopt;
}

void prepareStation()
{
    const StationSettings &s = settings();
    if (!s.problems.isEmpty())
        Platform::Application::showError(s.problems.join(QLatin1Char('\n')));

    const QString folder = recordingFolder();
    if (!QFileInfo(folder).isDir())
        return;
    QStringList problems;
    const QStringList completed = Manifest::completeInterrupted(folder, &problems);
    if (!completed.isEmpty()) {
        QStringList names;
        for (const QString &path : completed)
            names.append(QFileInfo(path).fileName());
        Platform::Application::showMessage(
            QStringLiteral("上次的录音没有正常结束（程序在录音时被终止），录音只保存到最后写入磁盘的部分：\n%1")
                .arg(names.join(QLatin1Char('\n'))));
    }
    if (!problems.isEmpty())
        Platform::Application::showError(
            QStringLiteral("无法补全上次录音的记录：\n%1").arg(problems.join(QLatin1Char('\n'))));
}

const StationSettings &settings()
{
    return storedSettings();
}

void setSettings(const StationSettings &settings)
{
    storedSettings() = settings;
    if (storedSettings().stationName.isEmpty())
        storedSettings().stationName = QSysInfo::machineHostName();
}

QString recordingFolder()
{
    const QString folder = settings().recordingFolder;
    if (folder.isEmpty())
        return Platform::programFolder();
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

void checkBeforeStart(const TAudioRecord &recorder, int examMinutes)
{
    const QString folder = recordingFolder();
    QString reason;
    if (!StationSettingsFile::prepareRecordingFolder(folder, &reason))
        throw Platform::Error(QStringLiteral("无法创建录音文件夹 %1：%2").arg(shown(folder), reason));
    // A recording whose manifest cannot exist is refused as one whose own
    // name is too long: in the recorder's words, before any file is made.
    const QString manifest =
        Manifest::pathFor(recorder.FileName() + (recorder.OutType() == WAVFileStream ? QStringLiteral(".wav")
                                                                                      : QStringLiteral(".Mp3")));
    const long nameMax = ::pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);
    if (QFile::encodeName(QFileInfo(manifest).fileName()).size() > (nameMax > 0 ? nameMax : 255))
        throw Platform::Error(
            QStringLiteral("Cannot create file \"%1\". %2").arg(manifest, Platform::systemReason(ENAMETOOLONG)));
    const qint64 free = DiskGuard::freeBytes(folder, &reason);
    if (free < 0)
        throw Platform::Error(QStringLiteral("无法查询录音文件夹 %1 的可用空间：%2").arg(shown(folder), reason));
    const qint64 needed = DiskGuard::neededToStart(DiskGuard::outputBytesPerSecond(recorder), qint64(examMinutes) * 60);
    if (free < needed)
        throw Platform::Error(DiskGuard::startRefusal(examMinutes, needed, free, QDir::cleanPath(folder)));
}

void recordingStarted(TForm8 &window, const QString &examNumber, const QString &name, int examMinutes)
{
    delete watchOf(window);
    const TAudioRecord &recorder = *window.AudioRecord1;
    RecordingManifest m;
    m.file = QFileInfo(recorder.OutputPath()).fileName();
    m.examNumber = examNumber;
    m.name = name;
    m.station = settings().stationName;
    m.programVersion = QStringLiteral(OER_PROGRAM_VERSION);
    m.startTime = Platform::NowDateTime();
    m.plannedSeconds = qint64(examMinutes) * 60;
    // The source as every stream of the process names it; its description
    // needs a question to the server that the recorder will answer.
    m.sourceName = StationSettingsFile::sourceInUse();
    // The window's source line has already asked the server.
    if (window.HealthPanel1) {
        const Health::SourceInfo &source = window.HealthPanel1->source();
        if (!source.name.isEmpty())
            m.sourceName = source.name;
        m.sourceDescription = source.description;
    }
    m.sampleRate = int(recorder.Format().nSamplesPerSec);
    m.channels = recorder.Format().nChannels;
    m.bitsPerSample = recorder.Format().wBitsPerSample;
    m.mp3BitRate = int(kBitRates[recorder.Mp3BitRate()]);
    m.mp3MaxBitRate = int(kMaxBitRates[recorder.Mp3MaxBitRate()]);
    m.mp3Vbr = recorder.Mp3EnableVBR() != kFalse;
    m.mp3Quality = qualityName(recorder.Mp3Quality());
    m.mp3VbrQuality = int(recorder.Mp3VBRQuality());
    new RecordingWatch(window, std::move(m));
}

void noteNoSignal(TForm8 &window, double start, double length)
{
    if (RecordingWatch *watch = watchOf(window))
        watch->manifest().noSignal.append({start, length, QString()});
}

QString recordingStopped(TForm8 &window, Ending ending, const QString &closeFailure, bool stillWriting)
{
    RecordingWatch *watch = watchOf(window);
    if (!watch)
        return QString();
    const QString failure = watch->complete(ending, closeFailure, stillWriting);
    if (!stillWriting)
        delete watch;
    return failure;
}

QString lateWritesEnded(TForm8 &window, const QString &note, bool whole, int64_t size, const QString &sha256)
{
    RecordingWatch *watch = watchOf(window);
    if (!watch)
        return QString();
    const QString failure = watch->completeLate(note, whole, size, sha256);
    delete watch;
    return failure;
}

} // namespace ExamRoom

#include "ExamRoom.moc"
