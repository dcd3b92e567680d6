#include "app/ExamWindow.h"

#include "app/DeliveryStatus.h"
#include "app/ExamDuration.h"
#include "app/ExamRoom.h"
#include "app/FailureText.h"
#include "app/HealthPanel.h"
#include "app/LateWrites.h"
#include "app/LoginDialog.h"
#include "app/RecordingFiles.h"
#include "app/SessionEnd.h"
#include "app/WindowLook.h"
#include "station/Manifest.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Shell.h"
#include "recorder/AudioRecord.h"
#include "recorder/LateWrite.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSessionManager>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

TForm8 *Form8 = nullptr;
bool Recording = false;
double StartTime = 0.0;

namespace {

const QString kStopQuestion = QStringLiteral("录音考试正在进行，您要终止录音考试吗？");
const QString kExamOverQuestion = QStringLiteral("录音考试结束，需要打开录音文件检查吗？");
const QString kCannotQuit = QStringLiteral("正在录音，不能退出。");
const QString kMaybeIncomplete = QStringLiteral("录音文件可能不完整：");
const QString kKeptWhole = QStringLiteral("录音已完整保存，没有丢失。录音中发生过：");

// Runs one handler's work; whatever escapes it ends the handler and is shown
// in the error box, so nothing reaches Qt's event loop.
template <typename Work> void guarded(Work &&work)
{
    try {
        work();
    } catch (const Platform::Error &e) {
        Platform::Application::showError(FailureText::explain(e.message()));
    } catch (const std::exception &e) {
        Platform::Application::handleException(e);
    } catch (...) {
        Platform::Application::showError(QStringLiteral("Unknown failure"));
    }
}

// "录音 h:m:s" for a span of milliseconds, each part truncated toward zero.
QString elapsedText(qint64 ms)
{
    const qint64 h = ms / 3600000;
    const qint64 m = ms % 3600000 / 60000;
    const qint64 s = ms % 60000 / 1000;
    return QStringLiteral("录音 %1:%2:%3").arg(h).arg(m).arg(s);
}

} // namespace

TForm8::TForm8(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Form8"));
    // Our own caption only: the application's display name must not be
    // appended to it.
    setWindowTitle(QStringLiteral("口语录音考试工具"));
    setFont(WindowLook::formFont());
    resize(kClientWidth, kClientHeight);
    createControls();
    initializeAudio();
    wireHandlers();
    WindowLook::centreOnScreen(this);
    FormCreate();
    m_delivery = new DeliveryStatus(this);
    // The upload state is one more line of the status area.
    HealthPanel1->statusArea()->addWidget(m_delivery->label());
    m_delivery->start(ExamRoom::recordingFolder());
    m_lateWrites = new LateWrites(
        HealthPanel1->statusArea(), this,
        [this](const TLateWrite &write, const LateWrites::Outcome &outcome) { lateWritesEnded(write, outcome); });
    AudioRecord1->setKeepsLateWrites(true);
}

TForm8::~TForm8()
{
    // Whatever ends the program, a running recording is finished so that the
    // file holds a complete MP3 stream.
    if (AudioRecord1 && AudioRecord1->Active()) {
        guarded([this] { AudioRecord1->Close(); });
        Recording = false;
        const std::shared_ptr<TLateWrite> late = AudioRecord1->TakeLateWrite();
        ExamRoom::recordingStopped(*this, ExamRoom::Ending::Error, QString(), bool(late));
        if (late && m_lateWrites)
            m_lateWrites->take(late);
    }
    // What a full disk still holds back is given up now, with its loss
    // told in the manifest and on the error output.
    delete m_lateWrites;
    m_lateWrites = nullptr;
    // The panel lets go of the recorder while both still live.
    delete HealthPanel1;
    HealthPanel1 = nullptr;
    if (Form8 == this)
        Form8 = nullptr;
}

void TForm8::initializeAudio()
{
    AudioRecord1 = std::make_unique<TAudioRecord>(this);
    AudioRecord1->Handle()->setObjectName(QStringLiteral("AudioRecord1"));
    // The settings of the window definition, in their order.
    AudioRecord1->setRecBufferSize(8);
    AudioRecord1->setRecChannels(STEREO);
    AudioRecord1->setRecSamplesPerSec(s44K);
    AudioRecord1->setRecBitsperSample(bs16Bit);
    AudioRecord1->setMp3Quality(NORMAL);
    AudioRecord1->setMp3BitRate(b32);
    AudioRecord1->setMp3MaxBitRate(m320);
    AudioRecord1->setMp3Private(kFalse);
    AudioRecord1->setMp3CRC(kFalse);
    AudioRecord1->setMp3CopyRight(kFalse);
    AudioRecord1->setMp3Original(kFalse);
    AudioRecord1->setMp3WriteVBRHeader(kFalse);
    AudioRecord1->setMp3EnableVBR(kFalse);
    AudioRecord1->setMp3VBRQuality(v4);
    AudioRecord1->setEncBufferSize(5);
    AudioRecord1->setOutType(Mp3FileStream);
    HealthPanel1->watch(AudioRecord1.get());
}

void TForm8::wireHandlers()
{
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(1000);
    Timer1->setTimerType(Qt::PreciseTimer);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(Timer1); });
    m_timeUp = new QTimer(this);
    m_timeUp->setSingleShot(true);
    m_timeUp->setTimerType(Qt::PreciseTimer);
    connect(m_timeUp, &QTimer::timeout, this, [this] { guarded([this] { checkTimeUp(); }); });
    connect(cmdbegin, &QPushButton::clicked, this, [this] { cmdbeginClick(cmdbegin); });
    connect(cmdend, &QPushButton::clicked, this, [this] { cmdendClick(cmdend); });
    AudioRecord1->setOnData([this](void *data, int32_t count) { AudioRecord1Data(data, count); });
    // The desktop asks before a log-off or shutdown; that must not cut a
    // recording short.
    connect(
        qApp, &QGuiApplication::commitDataRequest, this,
        [this](QSessionManager &manager) {
            QtSessionEnd request(manager);
            commitSessionData(request);
        },
        Qt::DirectConnection);
}

void TForm8::FormCreate()
{
    lblname->setText(QString());
    const QString argument = firstArgument(programArguments());
    lbltesttime->setText(argument);
    const DurationResult d = examDurationFromArgument(argument);
    ExamMinutes = d.minutes;
    lbltesttime->setText(d.display);
}

void TForm8::FormShow()
{
    guarded([this] {
        if (!lblname->text().isEmpty())
            return;
        if (!frmlogin)
            throw Platform::Error(QStringLiteral("The login dialog has not been created."));
        if (frmlogin->ShowModal() == Platform::mrOk) {
            lblname->setText(frmlogin->txtname->text());
            lblno->setText(frmlogin->txtno->text());
        } else {
            Platform::Application::terminate();
        }
    });
}

void TForm8::cmdbeginClick(QObject *)
{
    guarded([this] { startRecording(); });
}

void TForm8::startRecording()
{
    // Number and name as typed stay on the labels; only the file name is made
    // safe.
    AudioRecord1->setFileName(RecordingFiles::recordingName(ExamRoom::recordingFolder(), Platform::NowDateTime(),
                                                            lblno->text(), lblname->text()));
    ExamRoom::checkBeforeStart(*AudioRecord1, ExamMinutes);
    AudioRecord1->Open();
    if (!AudioRecord1->Active())
        return; // the user kept the existing file
    Timer1Tag = 0;
    // Before the timer starts, so that tick n never finds less than n s.
    m_startedMs = Platform::ElapsedClockMs();
    m_timeUp->stop();
    Timer1->start();
    ProgressBar1->setMinimum(0);
    ProgressBar1->setValue(0);
    ProgressBar1->setMaximum(ExamMinutes * 60);
    cmdbegin->setEnabled(false);
    cmdend->setEnabled(true);
    Recording = true;
    StartTime = Platform::Now();
    HealthPanel1->recordingStarted();
    ExamRoom::recordingStarted(*this, lblno->text(), lblname->text(), ExamMinutes);
}

void TForm8::AudioRecord1Data(void *, int32_t)
{
    guarded([this] {
        // Whole seconds by the clock the window shows; past the end the bar
        // stays full rather than ignoring the value.
        const qint64 seconds = elapsedMs() / 1000;
        ProgressBar1->setValue(int(std::clamp<qint64>(seconds, ProgressBar1->minimum(), ProgressBar1->maximum())));
    });
}

void TForm8::Timer1Timer(QObject *)
{
    guarded([this] { tick(); });
}

qint64 TForm8::elapsedMs() const
{
    return Platform::ElapsedClockMs() - m_startedMs;
}

// The bar's seconds and one more: the tick after the last full second.
qint64 TForm8::examLengthMs() const
{
    return (qint64(ProgressBar1->maximum()) + 1) * 1000;
}

void TForm8::tick()
{
    lbltime->setText(elapsedText(elapsedMs()));
    ++Timer1Tag;
    checkTimeUp();
}

void TForm8::checkTimeUp()
{
    if (!AudioRecord1->Active())
        return;
    const qint64 left = examLengthMs() - elapsedMs();
    if (left > 0) {
        if (left < Timer1->interval())
            m_timeUp->start(int(left));
        return;
    }
    m_timeUp->stop();
    stopRecording(ExamRoom::Ending::TimeUp);
    if (Platform::Application::confirm(kExamOverQuestion) == Platform::mrOk)
        finishExam();
}

void TForm8::cmdendClick(QObject *Sender)
{
    guarded([this, Sender] {
        if (Sender && Platform::Application::confirm(kStopQuestion) != Platform::mrOk)
            return;
        // Without a sender it is the automatic stop.
        stopRecording(Sender ? ExamRoom::Ending::StopButton : ExamRoom::Ending::TimeUp);
    });
}

void TForm8::stopRecording(ExamRoom::Ending ending)
{
    const bool wasActive = AudioRecord1->Active();
    // A program told to end must end: after a signal nobody waits for a box,
    // so the report goes to the error output (the manifest holds it too).
    const auto tell = [ending](const QString &text) {
        if (ending == ExamRoom::Ending::Signal)
            std::fprintf(stderr, "%s\n", qPrintable(text));
        else
            Platform::Application::showMessage(text);
    };
    HealthPanel1->recordingStopping();
    QString closeFailure;
    try {
        AudioRecord1->Close();
    } catch (const std::exception &e) {
        // The recorder is finished either way; say what went wrong below.
        const auto *platformError = dynamic_cast<const Platform::Error *>(&e);
        closeFailure = platformError ? platformError->message() : QString::fromLocal8Bit(e.what());
    }
    cmdbegin->setEnabled(true);
    cmdend->setEnabled(false);
    Timer1->stop();
    Recording = false;
    HealthPanel1->recordingStopped();

    // What the disk did not take yet is written later: the copy and the
    // delivery wait for the whole file.
    const std::shared_ptr<TLateWrite> late = AudioRecord1->TakeLateWrite();

    // The manifest, the copy and the delivery's job are made before anything
    // is shown, so no box holds them back.
    QString manifestFailure;
    if (wasActive) {
        for (const auto &span : HealthPanel1->noSignalSpans())
            if (!FailureText::isEmptySpan(span))
                ExamRoom::noteNoSignal(*this, span.start, span.length);
        manifestFailure = ExamRoom::recordingStopped(*this, closeFailure.isEmpty() ? ending : ExamRoom::Ending::Error,
                                                     closeFailure, bool(late));
    }
    QString copyFailure;
    if (late) {
        m_lateWrites->take(late);
    } else {
        copyFailure = RecordingFiles::copyToFixedPath(AudioRecord1->OutputPath(), ExamRoom::recordingFolder());
        if (wasActive)
            m_delivery->recordingStopped(AudioRecord1->OutputPath());
    }
    if (wasActive) {
        QStringList failures = AudioRecord1->Failures();
        if (!closeFailure.isEmpty() && !failures.contains(closeFailure))
            failures.prepend(closeFailure);
        const QList<Health::SilentSpan> spans = HealthPanel1->noSignalSpans();
        const QStringList report = FailureText::stopReport(failures, spans);
        bool silent = false;
        for (const Health::SilentSpan &span : spans)
            silent = silent || !FailureText::isEmptySpan(span);
        // Only a recording that lacks something is called incomplete; one
        // whose file was taken away and written back whole is not.
        const bool whole = closeFailure.isEmpty() && !silent && AudioRecord1->LostNothing();
        // One line: tests and logs read a box as one line.
        if (!report.isEmpty())
            tell((whole ? kKeptWhole : kMaybeIncomplete) + report.join(QStringLiteral("；")));
    }
    if (!copyFailure.isEmpty())
        tell(FailureText::explain(copyFailure));
    if (!manifestFailure.isEmpty())
        tell(FailureText::explain(manifestFailure));
}

// The stopped recording's last bytes reached the file, or were given up on:
// the manifest, the fixed-path copy and the delivery follow the file now.
void TForm8::lateWritesEnded(const TLateWrite &write, const LateWrites::Outcome &outcome)
{
    int64_t size = 0;
    QString sha256;
    if (!write.writtenDigest(&size, &sha256)) {
        qint64 measured = 0;
        QString reason;
        if (Manifest::measure(outcome.path, &measured, &sha256, &reason))
            size = measured;
    }
    QStringList problems;
    problems << ExamRoom::lateWritesEnded(*this, outcome.note, outcome.whole, size, sha256)
             << RecordingFiles::copyToFixedPath(outcome.path, ExamRoom::recordingFolder());
    m_delivery->recordingStopped(outcome.path);
    problems.removeAll(QString());
    // Nobody may be there to answer a box (the program may be ending): the
    // status line and the error output tell it.
    for (const QString &problem : problems)
        std::fprintf(stderr, "%s\n", qPrintable(FailureText::explain(problem)));
}

void TForm8::finishExam()
{
    m_lateWrites->finishBeforeExit();
    // The file the recorder wrote, with its own extension: on Linux ".mp3"
    // would name a different, missing file.
    const QString recording = AudioRecord1->OutputPath();
    if (!Platform::shellOpen(recording))
        Platform::Application::showMessage(
            QStringLiteral("无法打开录音文件 %1").arg(QDir::toNativeSeparators(recording)));
    Platform::Application::terminate();
}

void TForm8::FormCloseQuery(bool &CanClose)
{
    if (!Recording)
        return;
    CanClose = false;
    Platform::Application::showMessage(kCannotQuit);
}

bool TForm8::QueryEndSession(bool mayInteract)
{
    if (!Recording)
        return true;
    if (mayInteract)
        Platform::Application::showMessage(kCannotQuit);
    return false;
}

void TForm8::terminateOnSignal()
{
    if (Recording)
        guarded([this] { stopRecording(ExamRoom::Ending::Signal); });
    guarded([this] { m_lateWrites->finishBeforeExit(); });
    Platform::Application::terminate();
}

void TForm8::commitSessionData(SessionEndRequest &manager)
{
    m_sessionEndRefused = false;
    if (!Recording)
        return;
    // Ask to speak only when there is something to say.
    const bool mayInteract = manager.allowsInteraction();
    guarded([&] { QueryEndSession(mayInteract); });
    if (mayInteract)
        manager.release();
    manager.cancel();
    // Qt closes the windows next; the user has been told once already.
    m_sessionEndRefused = true;
}

void TForm8::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Runs before the window is drawn, so the login dialog is seen alone.
    if (!event->spontaneous())
        FormShow();
}

void TForm8::closeEvent(QCloseEvent *event)
{
    bool canClose = true;
    if (m_sessionEndRefused && qApp->isSavingSession())
        canClose = !Recording;
    else
        guarded([&] { FormCloseQuery(canClose); });
    if (canClose) {
        guarded([this] { m_lateWrites->finishBeforeExit(); });
        event->accept();
    } else
        event->ignore();
}

void TForm8::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeAnchoredControls();
}
