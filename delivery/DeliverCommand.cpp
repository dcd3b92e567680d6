#include "delivery/DeliverCommand.h"

#include "station/StationSettings.h"

#include "station/Credentials.h"
#include "delivery/DeliveryConfig.h"
#include "delivery/DeliveryRound.h"
#include "delivery/DeliveryTarget.h"
#include "delivery/Queue.h"
#include "platform/Shell.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <cstdio>
#include <optional>
#include <cstring>

namespace Delivery {

namespace {

std::optional<QString> g_deliverProgram;

void say(const QString &line)
{
    const QByteArray text = (QDateTime::currentDateTime().toString(Qt::ISODate) + QLatin1Char(' ') + line + '\n').toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fflush(stdout);
}

QString describe(const DeliveryJob &job)
{
    if (job.state == QLatin1String("verified"))
        return job.file + QStringLiteral(": 已上传并校验");
    return job.file + QStringLiteral(": ") + job.state + QStringLiteral(" (第 ") + QString::number(job.attempts) +
           QStringLiteral(" 次) ") + job.lastError;
}

struct Backoff
{
    int firstMs = 2000;
    int maxMs = 60000;
};

// Rounds in a row that delivered nothing and met only failures a person
// must mend before the run gives up on them.
constexpr int kStuckRounds = 6;

// OER_DELIVER_BACKOFF_MS="first,max" shortens the waits for tests.
Backoff deliverBackoff()
{
    Backoff b;
    const QStringList parts = qEnvironmentVariable("OER_DELIVER_BACKOFF_MS").split(QLatin1Char(','));
    bool firstOk = false;
    bool maxOk = false;
    const int first = parts.value(0).toInt(&firstOk);
    const int max = parts.value(1).toInt(&maxOk);
    if (firstOk && maxOk && first > 0 && max >= first)
        b = Backoff{first, max};
    return b;
}

constexpr char kUsage[] = "usage: oral-exam-recorder --deliver [recording folder]\n";

// The folder argument, or why it cannot be one: an empty argument would be
// the current folder or "/", an option is no folder, and a folder that does
// not exist would be made into a queue of nothing.
std::optional<QString> folderArgument(const QString &argument, QString *why)
{
    if (argument.trimmed().isEmpty()) {
        *why = QStringLiteral("录音文件夹参数是空的");
        return std::nullopt;
    }
    if (argument.startsWith(QLatin1Char('-'))) {
        *why = QStringLiteral("%1 是选项，不是录音文件夹（这个名字的文件夹请写成 ./%1）").arg(argument);
        return std::nullopt;
    }
    const QFileInfo info(argument);
    if (!info.isDir()) {
        *why = QStringLiteral("录音文件夹 %1 %2")
                   .arg(argument, info.exists() ? QStringLiteral("不是文件夹") : QStringLiteral("不存在"));
        return std::nullopt;
    }
    return info.absoluteFilePath();
}

int usage(const QString &why)
{
    const QByteArray text = (QStringLiteral("oral-exam-recorder: ") + why + QLatin1Char('\n')).toUtf8();
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fputs(kUsage, stderr);
    return 2;
}

} // namespace

bool isDeliverCommand(int argc, char **argv)
{
    return argc > 1 && std::strcmp(argv[1], "--deliver") == 0;
}

int runDeliverCommand(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() > 3)
        return usage(QStringLiteral("只能给一个录音文件夹"));
    QString why;
    const std::optional<QString> given =
        arguments.size() == 3 ? folderArgument(arguments[2], &why) : std::optional<QString>(QString());
    if (!given)
        return usage(why);
    // Without a folder: the recording folder of the settings, as the window uses.
    const QString configured = StationSettingsFile::read().recordingFolder;
    const QString folder = !given->isEmpty() ? *given : configured.isEmpty() ? Platform::programFolder() : configured;
    DeliveryQueue queue(folder);
    QueueLock lock(queue);
    // The window that started us may still be on its way out, or another
    // run is at work: it ends once the queue is empty, and then whatever it
    // could not take is ours.
    if (!lock.tryLock()) {
        say(QStringLiteral("另一个上传进程正在处理 ") + QDir::toNativeSeparators(folder) +
            QStringLiteral(" 的上传队列，等它结束"));
        while (!lock.tryLock())
            QThread::msleep(250);
    }

    int status = 0;
    const Backoff backoff = deliverBackoff();
    int waitMs = backoff.firstMs;
    int stuckRounds = 0;
    QStringList problemsSaid;
    for (;;) {
        // Read afresh each round: a password mended while we wait takes effect.
        const StationSettings station = StationSettingsFile::read();
        if (station.problems != problemsSaid) {
            for (const QString &problem : station.problems)
                say(QStringLiteral("设置问题：") + problem);
            problemsSaid = station.problems;
        }
        if (queue.pending().isEmpty())
            break;
        const DeliveryConfig config = readConfig();
        if (holdsSecret(config.target))
            keepOutOfCoreDumps();
        if (!config.target.isSet()) {
            say(QStringLiteral("没有设置收集目标（设置文件的 [collection] target），不上传"));
            return 2;
        }
        QString error;
        std::unique_ptr<DeliveryTarget> target = makeTarget(config.target, config.maxBytesPerSecond, &error);
        int transient = 0;
        int stuck = 0;
        if (!target) {
            say(error);
            ++stuck;
        } else {
            auto report = [&](const DeliveryJob &job) {
                say(describe(job));
                if (job.state == QLatin1String("mismatch") || job.state == QLatin1String("lost") ||
                    job.state == QLatin1String("failed"))
                    status = 1;
                if (job.pending())
                    ++(job.stuck ? stuck : transient);
            };
            if (deliverPending(*target, queue, config.station, report) == 0) {
                // Jobs queued during the round are taken at once.
                waitMs = backoff.firstMs;
                stuckRounds = 0;
                continue;
            }
        }
        // What only a person can mend (a wrong password, a refusal, the
        // share's layout) is tried for a while, then left in the queue for
        // the window or the next run; a network that is down is waited out.
        stuckRounds = transient == 0 ? stuckRounds + 1 : 0;
        if (stuckRounds >= kStuckRounds) {
            say(QString::number(queue.pending().size()) +
                QStringLiteral(" 个录音需要人工处理（见上面的原因），留在上传队列中；上传进程结束"));
            return 3;
        }
        QThread::msleep(quint64(waitMs));
        waitMs = std::min(waitMs * 2, backoff.maxMs);
    }
    say(QStringLiteral("上传队列已清空"));
    return status;
}

void setDeliverProgram(const QString &program)
{
    g_deliverProgram = program;
}

bool startDetachedDelivery(const QString &recordingFolder)
{
    const QString program = g_deliverProgram.value_or(QCoreApplication::applicationFilePath());
    if (program.isEmpty())
        return false;
    DeliveryQueue queue(recordingFolder);
    QDir().mkpath(queue.folder());
    QProcess process;
    process.setProgram(program);
    process.setArguments({QStringLiteral("--deliver"), queue.recordingFolder()});
    process.setWorkingDirectory(queue.recordingFolder());
    process.setStandardInputFile(QProcess::nullDevice());
    const QString log = queue.folder() + QStringLiteral("/deliver.log");
    process.setStandardOutputFile(log, QIODevice::Append);
    process.setStandardErrorFile(log, QIODevice::Append);
    return process.startDetached();
}

} // namespace Delivery
