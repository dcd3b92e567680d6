/*
 * Keeps trying to write out the part of a recording still held in memory, and shows how that goes
 * in a status line. take accepts one write and starts a timer that calls retry; finishBeforeExit
 * tries for a limited time in a nested event loop. Success and giving up both lead to end, which
 * clears the write, shows the outcome and hands it to the m_ended callback.
 */
#include "app/LateWrites.h"

#include "recorder/LateWrite.h"
#include "recorder/RoutingText.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QVBoxLayout>
#include <cstdio>

namespace {

// Zero or less means kExitWaitMs applies.
int g_exitWaitMs = 0;

} // namespace

void LateWrites::setExitWaitMs(int ms)
{
    g_exitWaitMs = ms;
}

LateWrites::LateWrites(QVBoxLayout *statusArea, QObject *parent, Ended ended)
    : QObject(parent), m_ended(std::move(ended))
{
    m_line = new QLabel;
    m_line->setObjectName(QStringLiteral("lbllatewrites"));
    m_line->setWordWrap(true);
    m_line->setStyleSheet(QStringLiteral("color: #b00000;"));
    m_line->hide();
    statusArea->addWidget(m_line);
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &LateWrites::retry);
}

LateWrites::~LateWrites()
{
    abandon();
}

void LateWrites::take(std::shared_ptr<TLateWrite> write)
{
    if (!write)
        return;
    abandon(); // one recording's at a time; an earlier one gives up here
    m_write = std::move(write);
    showWaiting();
    m_timer.start();
}

void LateWrites::showWaiting()
{
    m_line->setText(QStringLiteral("录音还有 %1 秒暂存在内存中，%2")
                        .arg(m_write->pendingSeconds(), 0, 'f', 1)
                        .arg(RoutingText::storeWords(m_write->readOnly()).willWrite));
    m_line->show();
}

void LateWrites::retry()
{
    if (!m_write)
        return;
    if (m_write->retry())
        end(true, 0);
    else
        showWaiting();
}

void LateWrites::finishBeforeExit()
{
    if (!m_write)
        return;
    const int limit = g_exitWaitMs > 0 ? g_exitWaitMs : kExitWaitMs;
    QElapsedTimer waited;
    waited.start();
    // The nested loop below also lets m_timer fire, and its retry may end the write, so m_write is
    // tested again before each use.
    while (m_write && !m_write->retry()) {
        const qint64 left = limit - waited.elapsed();
        if (left <= 0)
            break;
        // The seconds are rounded up: 1200 ms left shows 2, and the count does not reach 0 while
        // waiting.
        m_line->setText(QStringLiteral("程序正在等待%1以补写录音的最后 %2 秒，最多再等 %3 秒")
                            .arg(m_write->readOnly() ? QStringLiteral("文件系统恢复可写") : QStringLiteral("磁盘恢复"))
                            .arg(m_write->pendingSeconds(), 0, 'f', 1)
                            .arg((left + 999) / 1000));
        m_line->show();
        QEventLoop wait;
        QTimer::singleShot(int(qMin<qint64>(left, 500)), &wait, &QEventLoop::quit);
        wait.exec();
    }
    // Already ended and reported by a timer tick during the wait.
    if (!m_write)
        return;
    if (m_write->done())
        end(true, 0);
    else
        abandon();
}

void LateWrites::abandon()
{
    if (!m_write)
        return;
    if (m_write->done()) {
        end(true, 0);
        return;
    }
    // Read before giving up; the larger figure is reported, so 2.0 pending against 1.5 returned
    // gives 2.0.
    const double pending = m_write->pendingSeconds();
    const double lost = m_write->abandon();
    end(false, qMax(lost, pending));
}

void LateWrites::end(bool whole, double lost)
{
    m_timer.stop();
    // Emptied before the callback, so a take or abandon called from there finds no old write; the
    // local pointer keeps the object alive for the reference passed to m_ended.
    const std::shared_ptr<TLateWrite> write = std::exchange(m_write, nullptr);
    Outcome outcome;
    outcome.path = write->path();
    outcome.whole = whole;
    outcome.lostSeconds = lost;
    const RoutingText::StoreWords words = RoutingText::storeWords(write->readOnly());
    if (whole) {
        outcome.note = QStringLiteral("%1，暂存的录音已全部补写到MP3文件，没有丢失").arg(words.recovered);
    } else {
        const QString reason = write->lastErrorReason();
        outcome.note =
            QStringLiteral("%1，录音最后 %2 秒未能写入MP3文件").arg(words.neverRecovered).arg(lost, 0, 'f', 1);
        if (!reason.isEmpty())
            outcome.note += QStringLiteral(": ") + reason;
        // Told where someone may read it even as the program ends.
        std::fprintf(stderr, "%s\n", qPrintable(outcome.note));
    }
    m_line->setText(outcome.note);
    m_line->show();
    if (m_ended)
        m_ended(*write, outcome);
}
