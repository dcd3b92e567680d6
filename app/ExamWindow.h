#pragma once

// The exam recording window. Everything here, the recorder's data event and
// the timer included, runs on the GUI thread; the boxes it shows run nested
// event loops, so a tick or a block can arrive while one of them is open.

#include "app/LateWrites.h"
#include "app/WindowLook.h"

#include <QWidget>
#include <cstdint>
#include <memory>

class DeliveryStatus;
class HealthPanel;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class SessionEndRequest;
class QTimer;
class TAudioRecord;
class TLateWrite;
namespace ExamRoom {
enum class Ending;
}

// Module state of the window, one set per process: whether a recording runs,
// and when it started (Platform::Now() form, days).
extern bool Recording;
extern double StartTime;

class TForm8 : public QWidget
{
    Q_OBJECT

public:
    // The Part's 688 × 364 and, under it, room for the health panel.
    static constexpr int kClientWidth = 688;
    static constexpr int kClientHeight = 496;

    explicit TForm8(QWidget *parent = nullptr);
    ~TForm8() override;

    // Handlers. Each catches what escapes it and shows it in the platform's
    // error box; cmdendClick asks for confirmation only when it has a sender.
    void AudioRecord1Data(void *Data, int32_t Count);
    void cmdbeginClick(QObject *Sender = nullptr);
    void Timer1Timer(QObject *Sender = nullptr);
    void cmdendClick(QObject *Sender);
    void FormShow();
    void FormCreate();
    void FormCloseQuery(bool &CanClose);

    // The desktop session wants to end: refused while recording, with the
    // close message when the session lets us speak. True when allowed.
    bool QueryEndSession(bool mayInteract);
    // The session manager asks before the session ends: refused while recording.
    void commitSessionData(SessionEndRequest &manager);

    // A termination signal (SIGTERM, SIGINT, SIGHUP) arrived: a running
    // recording is stopped and copied as by "终止录音", then the program ends.
    void terminateOnSignal();

    // Controls in creation order (see ExamWindowLayout.cpp).
    QLabel *Image1 = nullptr;
    AutoSizeLabel *lblname = nullptr;
    AutoSizeLabel *lblno = nullptr;
    AutoSizeLabel *lbltime = nullptr;
    AutoSizeLabel *Label1 = nullptr;
    AutoSizeLabel *Label2 = nullptr;
    AutoSizeLabel *Label3 = nullptr;
    AutoSizeLabel *lbltesttime = nullptr;
    AutoSizeLabel *Label4 = nullptr;
    QLabel *Image = nullptr;
    QFrame *Bevel1 = nullptr;
    QPushButton *cmdbegin = nullptr;
    QProgressBar *ProgressBar1 = nullptr;
    QPushButton *cmdend = nullptr;
    QTimer *Timer1 = nullptr;
    std::unique_ptr<TAudioRecord> AudioRecord1;
    // Ours, under the Part's controls: source, level meter, silence alarm and
    // the status lines.
    HealthPanel *HealthPanel1 = nullptr;

    // Timer1's tag: ticks since the start of the recording. The stop and the
    // bar go by the elapsed clock, not by this count: a program held for a
    // while misses ticks but not time.
    int Timer1Tag = 0;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void createControls();
    void placeAnchoredControls();
    void initializeAudio();
    void wireHandlers();

    void startRecording();
    void tick();
    // Time since the start by the elapsed clock, in ms; the exam's length by
    // the same clock.
    qint64 elapsedMs() const;
    qint64 examLengthMs() const;
    void checkTimeUp();
    void stopRecording(ExamRoom::Ending ending);
    void finishExam();

    void lateWritesEnded(const TLateWrite &write, const LateWrites::Outcome &outcome);

    bool m_sessionEndRefused = false;
    qint64 m_startedMs = 0;
    // The last part of the exam when the ticks are out of step with its
    // start (a held program's timer fires when it runs again, and keeps the
    // new step): timed on its own, so the stop comes on the clock.
    QTimer *m_timeUp = nullptr;
    DeliveryStatus *m_delivery = nullptr;
    LateWrites *m_lateWrites = nullptr;
};

extern TForm8 *Form8;
