#include "delivery/DeliverCommand.h"

#include "delivery/StationSettings.h"

#include "delivery/Credentials.h"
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
        return QStringLiteral("%1: 已上传并校验").arg(job.file);
    return QStringLiteral("%1: %2 (第 %3 次) %4")
        .arg(job.file, job.state, QString::number(job.attempts), job.lastError);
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
    const DeliveryConfig config = readConfig();
    if (holdsSecret(config.target))
        keepOutOfCoreDumps();
    if (!config.target.isSet()) {
        say(QStringLiteral("没有设置收集目标（设置文件的 [collection] target），不上传"));
        return 2;
    }
    QString error;
    std::unique_ptr<DeliveryTarget> target = makeTarget(config.target, config.maxBytesPerSecond, &error);
    if (!target) {
        say(error);
        return 2;
    }
    DeliveryQueue queue(folder);
    QueueLock lock(queue);
    // The window that started us may still be on its way out.
    for (int i = 0; !lock.tryLock(); ++i) {
        if (i == 20) {
            say(QStringLiteral("另一个上传进程正在处理 %1 的上传队列").arg(QDir::toNativeSeparators(folder)));
            return 0;
        }
        QThread::msleep(250);
    }

    int status = 0;
    auto report = [&status](const DeliveryJob &job) {
        say(describe(job));
        if (job.state == QLatin1String("mismatch") || job.state == QLatin1String("lost"))
            status = 1;
    };
    int waitMs = 2000;
    while (deliverPending(*target, queue, config.station, report) > 0) {
        QThread::msleep(quint64(waitMs));
        waitMs = std::min(waitMs * 2, 60000);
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
