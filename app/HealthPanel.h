#pragma once

// The exam window's live health: which source is recorded, its level, the
// silence alarm (a red banner, an amber hint) and a status line that shows
// each failure of the recording the moment it is noted, in red, until the
// stop. It never opens a box and never takes the focus.
//
// Before a recording the meter runs from a light monitor stream on the same
// source; from the start of a recording to its stop it runs from the sound
// the recording itself gets (the recorder's tap), so it never shows sound
// the file does not get. Everything here runs on the GUI thread except the
// tap, which only adds up levels under a mutex.

#include "health/Levels.h"
#include "health/SilenceAlarm.h"
#include "health/SourceMonitor.h"

#include <QWidget>
#include <memory>

class LevelMeterWidget;
class QLabel;
class QTimer;
class QVBoxLayout;
class TAudioRecord;

class HealthPanel : public QWidget
{
    Q_OBJECT

public:
    // Frames of the meter, and the alarm's checks, per second.
    static constexpr int kFramesPerSecond = 25;
    // A frame later than this after the one before: the program was held.
    static constexpr qint64 kHeldMs = 1000;

    explicit HealthPanel(QWidget *parent = nullptr);
    ~HealthPanel() override;

    // Takes the recorder's sound tap and failure event. Once, before any Open.
    void watch(TAudioRecord *recorder);

    // The recorder has opened: the meter and the alarm follow its sound.
    void recordingStarted();
    // The stop has been asked for: the alarm ends its spans here, since the
    // time the recorder takes to close is no part of the recording.
    void recordingStopping();
    // The recorder has closed: the alarm ends its spans (if not already), the status line is
    // cleared (the stop report takes over), the monitor starts again.
    void recordingStopped();

    // No-signal spans of the current or latest recording.
    const QList<Health::SilentSpan> &noSignalSpans() const { return m_alarm.spans(); }
    // The source, as far as it is known.
    const Health::SourceInfo &source() const { return m_source; }

    // The status lines: the failure line first; other layers add their own
    // lines under it.
    QVBoxLayout *statusArea() const { return m_statusArea; }

    // One frame: take the levels, run the alarm, repaint. The timer calls
    // it; tests call it after moving the clock.
    void frame();

    LevelMeterWidget *meter = nullptr;
    QLabel *lblsource = nullptr;
    QLabel *lblbanner = nullptr;
    QLabel *lblquiet = nullptr;
    QLabel *lblstatus = nullptr;

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void showFailure(const QString &failure);
    void showSource();
    void monitorFrame(qint64 nowMs);
    void recordingFrame(qint64 nowMs);
    void startMonitor();

    TAudioRecord *m_recorder = nullptr;
    QTimer *m_timer = nullptr;
    QVBoxLayout *m_statusArea = nullptr;
    std::shared_ptr<Health::SoundLevels> m_levels = std::make_shared<Health::SoundLevels>();
    Health::SourceMonitor m_monitor;
    Health::LevelBar m_bar;
    Health::SilenceAlarm m_alarm;
    Health::SourceInfo m_source;
    QString m_monitorFailure;
    QStringList m_failures;
    bool m_recording = false;
    qint64 m_pausedSinceMs = -1;
    qint64 m_lastFrameMs = -1;
    qint64 m_monitorRetryMs = -1;
    double m_rmsDb = Health::kFloorDb;
};
