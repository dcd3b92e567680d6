/*
 * Reads the [room] group from a list of INI files and builds the topics that status messages go
 * to. A table gives each key a rule, which returns the cleaned value or a reason for refusing it.
 * readRoomSettings tries the files in order for each key, keeps the first accepted value and turns
 * refusals into sentences in problems. Host, port and tls are filled in, and enabled set, after
 * both a broker and a room name have been accepted.
 */
#include "room/RoomSettings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Room {

namespace {

using Rule = std::function<std::optional<QString>(const QString &value, QString *why)>;

// A rule returns the value to store, or nullopt after writing the reason to why. secret keeps the
// value itself out of the problem text.
struct Key
{
    const char *name;
    bool secret;
    Rule rule;
};

std::optional<QString> brokerAddress(const QString &value, QString *why)
{
    const QString text = value.trimmed();
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts")) ||
        url.host().isEmpty()) {
        *why = QStringLiteral("不是 mqtt://主机:端口 或 mqtts://主机:端口 形式的地址");
        return std::nullopt;
    }
    // Credentials have keys of their own; refusing them here keeps them out of the stored address.
    if (!url.userInfo().isEmpty()) {
        *why = QStringLiteral("地址中不能含有用户名或密码，请写在 user 和 password 中");
        return std::nullopt;
    }
    if (!url.path().isEmpty() && url.path() != QLatin1String("/")) {
        *why = QStringLiteral("地址中不能含有路径");
        return std::nullopt;
    }
    // A missing port reads as -1 and passes; readRoomSettings then picks the default for the
    // scheme.
    if (url.port() == 0) {
        *why = QStringLiteral("端口不能是 0");
        return std::nullopt;
    }
    return text;
}

// Refuses the same characters that topicLevel would replace, so an accepted name appears in the
// topic exactly as configured.
std::optional<QString> roomName(const QString &value, QString *why)
{
    const QString name = value.trimmed();
    bool ok = !name.isEmpty() && name.size() <= 64;
    for (const QChar c : name)
        ok = ok && c.category() != QChar::Other_Control && !QStringLiteral("/+#").contains(c);
    if (!ok) {
        *why = QStringLiteral("不能含有 /、+、# 或控制字符，最长 64 个字符");
        return std::nullopt;
    }
    return name;
}

// Checks the form of the path, not whether the file exists.
std::optional<QString> absoluteFile(const QString &value, QString *why)
{
    const QString path = value.trimmed();
    if (!QDir::isAbsolutePath(path)) {
        *why = QStringLiteral("不是绝对路径");
        return std::nullopt;
    }
    return QDir::cleanPath(path);
}

std::optional<QString> yesNo(const QString &value, QString *why)
{
    const QString v = value.trimmed().toLower();
    // The lower-cased text is returned, so "Yes" meets the plain comparison with "yes" in
    // readRoomSettings.
    if (v == QLatin1String("yes") || v == QLatin1String("no"))
        return v;
    *why = QStringLiteral("只能是 yes 或 no");
    return std::nullopt;
}

std::optional<QString> plainText(const QString &value, QString *why)
{
    for (const QChar c : value)
        if (c.category() == QChar::Other_Control) {
            *why = QStringLiteral("含有控制字符");
            return std::nullopt;
        }
    // Returned untrimmed, since blanks at either end may belong to a password.
    return value;
}

const std::vector<Key> &keys()
{
    // Built once, on the first call. The names include the group because QSettings addresses keys
    // as group/key.
    static const std::vector<Key> all = {
        {"room/broker", false, brokerAddress}, {"room/name", false, roomName},       {"room/user", false, plainText},
        {"room/password", true, plainText},    {"room/cafile", false, absoluteFile}, {"room/names", false, yesNo},
    };
    return all;
}

QString problem(const QString &path, const Key &key, const QString &quoted, const QString &why)
{
    // Drops the five characters of "room/", so "room/broker" is shown as "broker"; a key from
    // another group would need a different cut.
    const QString name = QString::fromLatin1(key.name).mid(5);
    return QStringLiteral("设置文件 %1 中 [room] %2 的值%3无法使用：%4。这个值已忽略。")
        .arg(QDir::toNativeSeparators(path), name, quoted, why);
}

} // namespace

QString topicLevel(const QString &text)
{
    QString level = text;
    // Replaces character by character, so the length stays the same, but different texts can meet:
    // "A/1" and "A+1" both become "A_1".
    for (QChar &c : level)
        if (c.category() == QChar::Other_Control || c == QLatin1Char('/') || c == QLatin1Char('+') ||
            c == QLatin1Char('#'))
            c = QLatin1Char('_');
    return level.isEmpty() ? QStringLiteral("_") : level;
}

QString stationTopic(const QString &room, const QString &station, const QString &leaf)
{
    // leaf goes in as given, so it must already be a valid level. The arg call with several
    // arguments fills all places in one pass, so a "%1" inside a name is not expanded.
    return QStringLiteral("oral-exam/%1/%2/%3").arg(topicLevel(room), topicLevel(station), leaf);
}

RoomSettings readRoomSettings(const QStringList &filesHighestFirst)
{
    RoomSettings result;
    struct Source
    {
        QString path;
        std::unique_ptr<QSettings> settings;
    };
    std::vector<Source> sources;
    bool anyGroup = false;
    for (const QString &path : filesHighestFirst) {
        const QFileInfo info(path);
        if (!info.isFile() || !info.isReadable())
            continue; // the station's own reading says so
        auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
        if (settings->status() != QSettings::NoError)
            continue;
        anyGroup = anyGroup || settings->childGroups().contains(QStringLiteral("room"));
        sources.push_back({path, std::move(settings)});
    }
    // With no [room] group in the readable files the feature is simply not in use, so no problem
    // is reported.
    if (!anyGroup)
        return result;

    QHash<QString, QString> values;
    for (const Key &key : keys()) {
        // A refused value is reported and the search goes on: name=A/1 in the first file and
        // name=A101 in the second give one problem and the room A101. An empty value is passed
        // over silently.
        for (Source &source : sources) {
            if (!source.settings->contains(QLatin1String(key.name)))
                continue;
            const QVariant value = source.settings->value(QLatin1String(key.name));
            QString why;
            std::optional<QString> text;
            // QSettings splits an unquoted INI value at its commas into a list, hence the advice
            // to use quotes.
            if (value.typeId() == QMetaType::QStringList)
                why = QStringLiteral("值中含有逗号，请把整个值写在双引号中");
            else if (value.typeId() != QMetaType::QString)
                why = QStringLiteral("不是文本");
            else if (value.toString().trimmed().isEmpty())
                continue;
            else
                text = key.rule(value.toString(), &why);
            if (text) {
                values.insert(QLatin1String(key.name), *text);
                break;
            }
            QString quoted;
            if (!key.secret) {
                QString shown = value.toStringList().join(QLatin1Char(','));
                // An address refused for containing a user name or password must not repeat them
                // in the message.
                const QUrl url(shown.trimmed());
                if (url.isValid() && !url.userInfo().isEmpty())
                    shown = url.toString(QUrl::RemoveUserInfo);
                quoted = QStringLiteral("“%1”").arg(shown);
            }
            result.problems.append(problem(source.path, key, quoted, why));
        }
    }

    const QString broker = values.value(QStringLiteral("room/broker"));
    result.roomName = values.value(QStringLiteral("room/name"));
    result.user = values.value(QStringLiteral("room/user"));
    result.password = values.value(QStringLiteral("room/password"));
    result.caFile = values.value(QStringLiteral("room/cafile"));
    // An absent or refused value counts as yes.
    result.names = values.value(QStringLiteral("room/names"), QStringLiteral("yes")) == QLatin1String("yes");
    // From here on an early return leaves enabled false, although the fields above are already
    // filled.
    if (broker.isEmpty()) {
        result.problems.append(QStringLiteral("设置文件中有 [room] 组，但没有可用的 broker 地址，考场状态不会发送。"));
        return result;
    }
    if (result.roomName.isEmpty()) {
        result.problems.append(QStringLiteral("设置文件中 [room] 组没有可用的 name（考场名称），考场状态不会发送。"));
        return result;
    }
    const QUrl url(broker);
    result.tls = url.scheme().toLower() == QLatin1String("mqtts");
    result.host = url.host();
    result.port = url.port(result.tls ? 8883 : 1883);
    result.enabled = true;
    return result;
}

} // namespace Room
