/*
 * Picks the kind of target from the form of the configured text, and holds the naming and error
 * wording that the delivery round uses with it. A round builds its folder and file names with
 * safeSegment, uploads under temporaryName, then renames. None of these functions keeps state.
 */
#include "delivery/DeliveryTarget.h"

#include "station/Credentials.h"
#include "delivery/FolderTarget.h"
#include "delivery/WebDavTarget.h"

#include <QCryptographicHash>
#include <QDir>
#include <QUrl>
#include <cerrno>
#include <cstring>

namespace Delivery {

std::unique_ptr<DeliveryTarget> makeTarget(const CollectionTarget &target, qint64 maxBytesPerSecond, QString *error)
{
    const QString text = target.target.trimmed();
    if (text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
        text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
        // StrictMode rejects malformed text instead of repairing it, so a typing mistake is
        // reported rather than sent to a guessed address.
        const QUrl url(text, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty()) {
            *error = QStringLiteral("收集地址不是有效的网址");
            return nullptr;
        }
        if (const std::optional<QString> refused = credentialsProblem(target)) {
            *error = *refused;
            return nullptr;
        }
        return std::make_unique<WebDavTarget>(url, target, maxBytesPerSecond);
    }
    if (QDir::isAbsolutePath(text) && !text.contains(QLatin1String("://")))
        return std::make_unique<FolderTarget>(QDir::cleanPath(text), maxBytesPerSecond);
    *error = QStringLiteral("收集目标既不是绝对路径的文件夹，也不是 http(s) 网址");
    return nullptr;
}

QString safeSegment(const QString &text)
{
    QString s = text;
    for (QChar &c : s)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            c = QLatin1Char('_');
    // Runs after the separators are replaced: "../x" becomes ".._x", then "_._x". Different texts
    // can end up equal, as "a/b" and "a_b" do.
    if (s.startsWith(QLatin1Char('.')))
        s[0] = QLatin1Char('_');
    if (s.isEmpty())
        s = QStringLiteral("_");
    return s;
}

QString temporaryName(const QString &finalName)
{
    // Depends on the last segment alone, so the caller must keep the file's folder. The result has
    // 5 + 20 + 5 = 30 characters.
    const QByteArray hash = QCryptographicHash::hash(finalName.toUtf8(), QCryptographicHash::Sha256).toHex().left(20);
    return QStringLiteral(".oer-") + QString::fromLatin1(hash) + QStringLiteral(".part");
}

QString systemErrorText(int e)
{
    QString words;
    switch (e) {
    case ENOSPC: words = QStringLiteral("目标磁盘已满"); break;
    case EDQUOT: words = QStringLiteral("超出目标磁盘配额"); break;
    case EACCES:
    case EPERM: words = QStringLiteral("没有写入权限"); break;
    case EROFS: words = QStringLiteral("目标是只读的"); break;
    case ENOENT: words = QStringLiteral("目标文件夹不存在（网络共享可能未挂载）"); break;
    case EIO: words = QStringLiteral("读写错误"); break;
    case ENOTCONN:
    case ESTALE:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ETIMEDOUT: words = QStringLiteral("网络共享无法访问"); break;
    default: words = QStringLiteral("系统错误"); break;
    }
    // The system's own text tells apart codes that share words, such as EACCES and EPERM.
    return QStringLiteral("%1（%2）").arg(words, QString::fromLocal8Bit(std::strerror(e)));
}

} // namespace Delivery
