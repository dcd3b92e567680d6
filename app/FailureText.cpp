/*
 * Turns system error texts into Chinese text for the user and builds the lines of the stop report.
 * stopReport sends each failure through explain, which looks up a cause with plainCause, and each
 * span through isEmptySpan and silentSpan. No state is kept between calls.
 */
#include "app/FailureText.h"

#include "platform/Streams.h"

#include <utility>

namespace FailureText {

namespace {

// Looked for in this order: the first that matches names the cause.
const std::pair<const char *, const char *> kCauses[] = {
    {Platform::kHeldByAnotherRecorder, "文件正被另一个录音程序使用"},
    {"No space left on device", "磁盘空间已满"},
    {"Disk quota exceeded", "磁盘空间已满"},
    {"File too large", "文件超过了允许的大小"},
    {"Read-only file system", "磁盘是只读的，不能写入"},
    {"Permission denied", "没有写入权限"},
    {"Operation not permitted", "没有写入权限"},
    {"File name too long", "文件名太长"},
    {"No such file or directory", "文件或文件夹不存在"},
    {"No such entity", "找不到录音设备（声音来源）"},
    {"No such source", "找不到录音设备（声音来源）"},
    {"Connection refused", "声音服务没有运行"},
    {"Connection terminated", "与声音服务的连接已断开"},
    {"Connection to the sound server lost", "与声音服务的连接已断开"},
    {"Access denied", "声音服务拒绝了访问"},
    {"Timeout", "声音服务没有响应"},
    {"Resource temporarily unavailable", "设备暂时不可用，请稍后再试"},
    {"Bad device ID", "录音设备不存在"},
    {"Device already allocated", "录音设备正被占用"},
    {"Input/output error", "磁盘或设备读写出错"},
};

} // namespace

QString plainCause(const QString &systemText)
{
    // Matching is by substring and ignores case, so the text may carry a path or other words
    // around the known phrase; with two known phrases in it, the earlier table entry wins.
    for (const auto &[system, cause] : kCauses)
        if (systemText.contains(QLatin1String(system), Qt::CaseInsensitive))
            return QString::fromUtf8(cause);
    return {};
}

QString explain(const QString &systemText)
{
    const QString cause = plainCause(systemText);
    if (cause.isEmpty())
        return systemText;
    // Both values go in with one arg call, so a "%1" inside the system text stays as it is instead
    // of being filled in.
    return QStringLiteral("%1（%2）").arg(cause, systemText);
}

bool isEmptySpan(const Health::SilentSpan &span)
{
    // Shown with one decimal: what would read "0.0 秒" is no span at all.
    return span.length < 0.05;
}

QString silentSpan(const Health::SilentSpan &span)
{
    // Rounded before the split, so 59.6 s reads 1:00 and not 0:60.
    const qint64 s = qRound64(span.start);
    return QStringLiteral("%1:%2 起 %3 秒没有声音")
        .arg(s / 60)
        .arg(s % 60, 2, 10, QLatin1Char('0'))
        .arg(span.length, 0, 'f', 1);
}

QStringList stopReport(const QStringList &failures, const QList<Health::SilentSpan> &spans)
{
    QStringList lines;
    for (const QString &f : failures) {
        const QString line = explain(f);
        if (!lines.contains(line))
            lines << line;
    }
    for (const Health::SilentSpan &span : spans)
        if (!isEmptySpan(span))
            lines << silentSpan(span);
    return lines;
}

} // namespace FailureText
