#include "app/HealthPanel.h"

#include "app/FailureText.h"
#include "app/LevelMeterWidget.h"
#include "platform/Clock.h"
#include "recorder/AudioRecord.h"

#include <QDateTime>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

namespace {

const QString kSourcePrefix = QStringLiteral("麦克风：");
const QString kNotAMicrophone = QStringLiteral("（输出监听，不是麦克风）");
const QString kSearching = QStringLiteral("正在查找…");
const QString kNoSignal = QStringLiteral("没有声音，请检查麦克风");
const QString kVeryQuiet = QStringLiteral("声音很小，请检查麦克风是否打开、是否离得太远");
// A monitor that lost its server tries again after this long.
constexpr qint64 kMonitorRetryMs = 3000;

// The alarm times "since when" on the clock of time that passed, as the
// exam's own length: setting the machine's date or time must neither raise
// it for an hour nobody lived nor hold it down until the clock has caught up.
qint64 nowMs()
{
    return Platform::ElapsedClockMs();
}

QLabel *line(QWidget *parent, const QString &name)
{
    auto *l = new QLabel(parent);
    l->setObjectName(name);
    l->setTextFormat(Qt::PlainText);
    l->setFocusPolicy(Qt::NoFocus);
    return l;
}

// With OER_HEALTH_LOG set, every change of the banner and the hint, and the
// recording's own start (the device open, the window's clock started) and
// stop, are also written to that file ("<ms since the epoch>\t<name>\t<on|off>"),
// so that tests of the real program can time them as OER_BOX_LOG lets them
// see boxes.
void logChange(const QString &name, bool on)
{
    static const QString path = qEnvironmentVariable("OER_HEALTH_LOG");
    if (path.isEmpty())
        return;
    QFile f(path);
    if (!f.open(QIODevice::Append))
        return;
    f.write(QStringLiteral("%1\t%2\t%3\n")
                .arg(QDateTime::currentMSecsSinceEpoch())
                .arg(name, on ? QStringLiteral("on") : QStringLiteral("off"))
                .toUtf8());
}

void showIf(QLabel *label, bool on)
{
    if (label->isHidden() != on)
        return;
    label->setVisible(on);
    logChange(label->objectName(), on);
}

} // namespace

HealthPanel::HealthPanel(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("HealthPanel1"));
    setFocusPolicy(Qt::NoFocus);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    lblsource = line(this, QStringLiteral("lblsource"));
    lblsource->setText(kSourcePrefix + kSearching);
    layout->addWidget(lblsource);

    meter = new LevelMeterWidget(this);
    meter->setObjectName(QStringLiteral("meter"));
    meter->setFixedHeight(18);
    layout->addWidget(meter);

    // The banner and the hint share one row of fixed height, so that neither
    // moves the lines under it.
    auto *alarmRow = new QWidget(this);
    alarmRow->setFixedHeight(28);
    auto *alarmLayout = new QHBoxLayout(alarmRow);
    alarmLayout->setContentsMargins(0, 0, 0, 0);
    lblbanner = line(alarmRow, QStringLiteral("lblbanner"));
    lblbanner->setText(kNoSignal);
    lblbanner->setAlignment(Qt::AlignCenter);
    lblbanner->hide();
    lblquiet = line(alarmRow, QStringLiteral("lblquiet"));
    lblquiet->setText(kVeryQuiet);
    lblquiet->hide();
    alarmLayout->addWidget(lblbanner);
    alarmLayout->addWidget(lblquiet);
    layout->addWidget(alarmRow);

    m_statusArea = new QVBoxLayout;
    m_statusArea->setSpacing(2);
    lblstatus = line(this, QStringLiteral("lblstatus"));
    lblstatus->setWordWrap(true);
    m_statusArea->addWidget(lblstatus);
    layout->addLayout(m_statusArea);
    layout->addStretch(1);

    m_timer = new QTimer(this);
    m_timer->setObjectName(QStringLiteral("frames"));
    m_timer->setInterval(1000 / kFramesPerSecond);
    connect(m_timer, &QTimer::timeout, this, &HealthPanel::frame);
}

HealthPanel::~HealthPanel()
{
    // The recorder may outlive the panel by a moment; it must not call in.
    if (m_recorder) {
        m_recorder->setOnSound(nullptr);
        m_recorder->setOnFailure(nullptr);
    }
}

void HealthPanel::watch(TAudioRecord *recorder)
{
    m_recorder = recorder;
    // The tap holds its own reference: it runs on the capture thread.
    recorder->setOnSound([levels = m_levels](const void *data, size_t count) { levels->feed(data, count); });
    recorder->setOnFailure([this](const QString &failure) { showFailure(failure); });
}

void HealthPanel::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_recording)
        startMonitor();
    m_timer->start();
}

void HealthPanel::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer->stop();
    m_monitor.stop();
}

void HealthPanel::startMonitor()
{
    m_monitorFailure.clear();
    m_monitorRetryMs = -1;
    m_monitor.start();
}

void HealthPanel::recordingStarted()
{
    // Only what the recording gets from here on.
    m_monitor.stop();
    if (m_recorder)
        m_levels->setFormat(m_recorder->Format());
    m_recording = true;
    logChange(QStringLiteral("recording"), true);
    m_pausedSinceMs = -1;
    m_lastFrameMs = -1;
    m_bar.reset();
    m_alarm.start(nowMs());
    m_timer->start();
    frame();
}

void HealthPanel::recordingStopping()
{
    if (!m_recording)
        return;
    logChange(QStringLiteral("recording"), false);
    frame();
    m_alarm.stop(nowMs());
}

void HealthPanel::recordingStopped()
{
    if (!m_recording)
        return;
    frame();
    m_alarm.stop(nowMs());
    m_recording = false;
    m_failures.clear();
    lblstatus->clear();
    showIf(lblbanner, false);
    showIf(lblquiet, false);
    m_bar.reset();
    if (isVisible())
        startMonitor();
}

void HealthPanel::showFailure(const QString &failure)
{
    m_failures << failure;
    QString text = FailureText::explain(failure);
    if (m_failures.size() > 1)
        text += QStringLiteral("（共 %1 个问题，停止录音时列出）").arg(m_failures.size());
    lblstatus->setText(text);
}

void HealthPanel::showSource()
{
    QString text;
    if (!m_source.description.isEmpty())
        text = m_source.description + (m_source.isMonitor ? kNotAMicrophone : QString());
    else if (!m_monitorFailure.isEmpty())
        text = FailureText::explain(m_monitorFailure);
    else
        text = kSearching;
    if (lblsource->text() != kSourcePrefix + text)
        lblsource->setText(kSourcePrefix + text);
}

void HealthPanel::frame()
{
    const qint64 now = nowMs();
    if (m_recording)
        recordingFrame(now);
    else
        monitorFrame(now);
    meter->setLevels(m_bar.barDb(), m_bar.holdDb(), m_bar.clipped(), m_rmsDb);
}

void HealthPanel::monitorFrame(qint64 now)
{
    m_rmsDb = Health::kFloorDb;
    if (!m_monitor.running()) {
        if (m_monitorRetryMs >= 0 && now >= m_monitorRetryMs && isVisible())
            startMonitor();
        m_bar.idle(now);
        return;
    }
    const Health::SourceMonitor::Snapshot s = m_monitor.take();
    if (s.sourceKnown)
        m_source = s.source;
    if (s.arrived)
        m_bar.update(now, Health::toDb(s.peak));
    else
        m_bar.idle(now);
    if (!s.failure.isEmpty()) {
        m_monitorFailure = s.failure;
        m_monitor.stop();
        m_monitorRetryMs = now + kMonitorRetryMs;
    }
    showSource();
}

void HealthPanel::recordingFrame(qint64 now)
{
    // A frame this late means the program itself was held (stopped, swapped
    // out, its thread busy) and could not look; the sound of that time comes
    // late, not never, and the capture reports any of it that was lost.
    if (m_lastFrameMs >= 0 && now - m_lastFrameMs >= kHeldMs)
        m_alarm.held(now);
    m_lastFrameMs = now;
    Platform::WAVEFORMATEX format;
    const Health::LevelSums sums = m_levels->take(&format);
    const bool paused = m_recorder && m_recorder->isPause();
    if (paused) {
        if (m_pausedSinceMs < 0)
            m_pausedSinceMs = now;
    } else if (m_pausedSinceMs >= 0) {
        m_alarm.skip(now - m_pausedSinceMs);
        m_pausedSinceMs = -1;
    }

    if (sums.bytes > 0) {
        const Health::Levels l = sums.levels(format.nSamplesPerSec);
        m_bar.update(now, l.peakDb);
        m_rmsDb = l.rmsDb;
        if (!paused)
            m_alarm.sound(now - qBound<qint64>(0, sums.lastPieceAgoMs, qint64(1000 / kFramesPerSecond)), l.seconds,
                          l.peakDb, l.rmsDb);
    } else {
        m_bar.idle(now);
        m_rmsDb = Health::kFloorDb;
    }
    if (!paused)
        m_alarm.check(now);
    showIf(lblbanner, m_alarm.noSignal());
    showIf(lblquiet, m_alarm.veryQuiet());
}
