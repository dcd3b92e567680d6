/*
 * Decides what the roster will read and which credentials go with it. chooseTarget trims the typed
 * text and takes it as an http(s) address or as a folder; the folder branch returns before
 * credentials come into play. For an address it picks a netrc file or the settings' login, then
 * weighs that choice against the scheme and host. Failures put their text in *error, and *chosen
 * may be half filled by then, so use it only after true.
 */
#include "tools/roster/RosterTarget.h"

#include "station/StationSettings.h"
#include "tools/roster/Roster.h"

#include <QDir>
#include <QRegularExpression>
#include <QSettings>
#include <QUrl>

namespace Roster {

namespace {

bool isUrl(const QString &text)
{
    return text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
           text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

int portOf(const QUrl &url)
{
    // The scheme's default port fills in for an absent one, so an https address without a port
    // matches one that spells out 443.
    return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
}

bool sameServer(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && portOf(a) == portOf(b);
}

// Plain http to this machine itself crosses no network.
bool loopback(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    static const QRegularExpression v4(QStringLiteral("^127\\.\\d{1,3}\\.\\d{1,3}\\.\\d{1,3}$"));
    // QUrl::host() gives an IPv6 address without its brackets, hence the bare form.
    return host == QLatin1String("::1") || v4.match(host).hasMatch();
}

} // namespace

QString quotedTarget(const QString &target)
{
    // One "@" hides the whole text: this also runs on addresses that failed to parse, where no
    // password could be cut out reliably.
    if (target.contains(QLatin1Char('@')))
        return QStringLiteral("（此地址不予显示）");
    return QStringLiteral("“") + printable(target) + QStringLiteral("”");
}

bool chooseTarget(const TargetChoice &choice, const QString &workingFolder, CollectionTarget *chosen, QString *notice,
                  QString *error)
{
    const QString text = choice.argument.trimmed();
    *chosen = CollectionTarget{};
    if (text.isEmpty()) {
        *error = QStringLiteral("没有给出收集目标");
        return false;
    }
    if (!isUrl(text)) {
        if (text.contains(QLatin1String("://"))) {
            *error = QStringLiteral("收集目标 %1 只能是文件夹或 http(s) 网址").arg(quotedTarget(text));
            return false;
        }
        chosen->target = QDir::cleanPath(QDir(workingFolder).absoluteFilePath(text));
        if (!QFileInfo(chosen->target).isDir()) {
            *error = QStringLiteral("收集文件夹 %1 不存在").arg(quotedTarget(text));
            return false;
        }
        return true;
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        *error = QStringLiteral("收集目标 %1 不是有效的网址").arg(quotedTarget(text));
        return false;
    }
    // As in the settings file: a password in an address ends up wherever the
    // address is shown, in the shell's history first.
    if (!url.userInfo().isEmpty()) {
        *error = QStringLiteral("收集目标的网址中不能含有用户名或密码，请用 --netrc 文件");
        return false;
    }
    chosen->target = text;
    // An explicit --netrc shuts out the settings' login, even for the settings' own server.
    if (!choice.netrcOption.isEmpty()) {
        chosen->netrcPath = choice.netrcOption;
    } else {
        const QString own = choice.settings.target.trimmed();
        if (isUrl(own) && sameServer(QUrl(own), url)) {
            chosen->user = choice.settings.user;
            chosen->password = choice.settings.password;
        }
        chosen->netrcPath = choice.settings.netrcPath;
    }
    // A netrc path counts as credentials by itself; the file is not opened here.
    const bool credentials = !chosen->user.isEmpty() || !chosen->netrcPath.isEmpty();
    const bool plain =
        credentials && url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0 && !loopback(url.host());
    if (plain && choice.networkTrusted)
        *notice = QStringLiteral("注意：用户名和密码以明文经 http 发送给 %1（设置文件表明网络可信）")
                      .arg(printable(url.host()));
    // With a user set, http to another machine stops here unless the settings trust the network;
    // https, or http to localhost, leaves plain false and passes without a notice.
    if (plain && !choice.networkTrusted) {
        *error = QStringLiteral("用户名和密码不会以明文经 http 发送给 %1；请用 https，或在设置文件的 [collection] "
                                "中写 insecure=yes 表明网络可信")
                     .arg(printable(url.host()));
        return false;
    }
    chosen->plainHttpTrusted = choice.networkTrusted;
    return true;
}

} // namespace Roster
