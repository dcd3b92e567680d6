#include "station/StationSettings.h"

#include "station/Credentials.h"
#include "platform/Shell.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QUrl>
#include <functional>
#include <optional>

namespace StationSettingsFile {

namespace {

const QString kFileInFolder = QStringLiteral("oral-exam-recorder/oral-exam-recorder.ini");
// About 8 Gbit/s: more than any link a station has, far from overflowing.
constexpr qint64 kMaxKiBPerSecond = 1 << 20;

// Checks one value: the usable form, or nothing with the reason in *why.
using Rule = std::function<std::optional<QString>(const QString &value, QString *why)>;

struct Key
{
    const char *name; // "group/key" as QSettings spells it
    bool secret;      // its value is never quoted back
    Rule rule;        // empty: known, but read and checked elsewhere
};

bool hasControlCharacter(const QString &text)
{
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control)
            return true;
    return false;
}

std::optional<QString> absolutePath(const QString &value, QString *why)
{
    const QString path = expandHome(value.trimmed());
    if (!QDir::isAbsolutePath(path)) {
        *why = QStringLiteral("不是绝对路径（主文件夹可以写成 ~ 或 $HOME）");
        return std::nullopt;
    }
    return QDir::cleanPath(path);
}

std::optional<QString> sourceName(const QString &value, QString *why)
{
    // PulseAudio's own rule for names, with the ":" of some device names and
    // the "@" of its special names.
    const QString name = value.trimmed();
    bool valid = name.size() <= 128;
    for (const QChar c : name)
        valid = valid && c.unicode() < 128 && (c.isLetterOrNumber() || QStringLiteral("._-:@").contains(c));
    if (!valid) {
        *why = QStringLiteral("不是有效的音源名称（只能含字母、数字和 . _ - : @，最长 128 个字符）");
        return std::nullopt;
    }
    return name;
}

std::optional<QString> stationName(const QString &value, QString *why)
{
    // It names a folder on the collection server, so it must be one plain
    // folder name there.
    const QString name = value.trimmed();
    if (name.size() > 64 || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))) {
        *why = QStringLiteral("不能含有 / 或 \\，不能是 . 或 ..，最长 64 个字符");
        return std::nullopt;
    }
    return name;
}

std::optional<QString> collectionTarget(const QString &value, QString *why)
{
    const QString target = value.trimmed();
    if (target.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
        target.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
        const QUrl url(target, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty()) {
            *why = QStringLiteral("不是有效的网址");
            return std::nullopt;
        }
        // Credentials in the address would end up wherever the address is
        // shown or logged.
        if (!url.userInfo().isEmpty()) {
            *why = QStringLiteral("网址中不能含有用户名或密码，请写在 user、password 或 netrc 中");
            return std::nullopt;
        }
        return target;
    }
    if (!QDir::isAbsolutePath(expandHome(target))) {
        *why = QStringLiteral("既不是 http:// 或 https:// 网址，也不是绝对路径");
        return std::nullopt;
    }
    return QDir::cleanPath(expandHome(target));
}

std::optional<QString> plainText(const QString &value, QString *)
{
    return value;
}

// KiB/s, 0 for no cap; as a whole number, so "1.5" or "10k" is not half read.
std::optional<QString> kibPerSecond(const QString &value, QString *why)
{
    const QString text = value.trimmed();
    bool ok = !text.isEmpty();
    for (const QChar c : text)
        ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const qint64 kib = ok ? text.toLongLong(&ok) : 0;
    if (!ok || kib > kMaxKiBPerSecond) {
        *why = QStringLiteral("不是 0 到 %1 之间的整数（单位 KiB/s，0 表示不限速）").arg(kMaxKiBPerSecond);
        return std::nullopt;
    }
    return QString::number(kib);
}

std::optional<QString> yesNo(const QString &value, QString *why)
{
    const QString text = value.trimmed().toLower();
    if (text == QLatin1String("yes") || text == QLatin1String("true") || text == QLatin1String("1"))
        return QStringLiteral("yes");
    if (text == QLatin1String("no") || text == QLatin1String("false") || text == QLatin1String("0"))
        return QStringLiteral("no");
    *why = QStringLiteral("只能是 yes 或 no");
    return std::nullopt;
}

const QList<Key> &keys()
{
    static const QList<Key> all = {
        {"recording/folder", false, absolutePath},
        {"recording/source", false, sourceName},
        {"station/name", false, stationName},
        {"collection/target", false, collectionTarget},
        {"collection/user", false, plainText},
        {"collection/password", true, plainText},
        {"collection/netrc", false, absolutePath},
        {"collection/maxKiBPerSecond", false, kibPerSecond},
        {"collection/insecure", false, yesNo},
        // The room console's: its own reader checks them.
        {"room/broker", false, {}},
        {"room/name", false, {}},
        {"room/user", false, {}},
        {"room/password", true, {}},
        {"room/cafile", false, {}},
        {"room/names", false, {}},
    };
    return all;
}

bool isKnown(const QString &key)
{
    return std::any_of(keys().begin(), keys().end(), [&key](const Key &k) { return key == QLatin1String(k.name); });
}

QString keyForUser(const QString &key)
{
    const qsizetype slash = key.indexOf(QLatin1Char('/'));
    return slash < 0 ? key : QStringLiteral("[%1] %2").arg(key.left(slash), key.mid(slash + 1));
}

// Every key of the file that is none of ours: a misspelt key, a group we do
// not have, or a key above every group, which INI keeps apart from all of
// them. Each would otherwise leave its setting at the default without a word.
void nameUnknownKeys(QSettings &settings, const QString &path, QStringList *problems)
{
    for (const QString &key : settings.allKeys()) {
        // INI's comments start with ";" only, so a "#" line with an "=" in it
        // comes back as a key, but to anyone reading the file it is a comment.
        if (isKnown(key) || key.section(QLatin1Char('/'), -1).startsWith(QLatin1Char('#')))
            continue;
        const QString file = QDir::toNativeSeparators(path);
        if (key.contains(QLatin1Char('/')))
            problems->append(
                QStringLiteral("设置文件 %1 中的 %2 不是已知的设置项，已忽略。").arg(file, keyForUser(key)));
        else
            problems->append(QStringLiteral("设置文件 %1 中的 %2 写在所有 [组] 之前，不是已知的设置项，已忽略。"
                                            "（每个设置项都要写在它的组下，例如 [station] 下的 name）")
                                 .arg(file, key));
    }
}

struct Source
{
    QString path;
    std::unique_ptr<QSettings> settings;
};

// The text of a key's value in one file: nothing when the file lacks it or
// leaves it empty; a problem when it is not one line of text.
std::optional<QString> rawText(QSettings &settings, const Key &key, QString *why)
{
    const QVariant value = settings.value(QLatin1String(key.name));
    if (value.typeId() == QMetaType::QStringList) {
        // INI splits an unquoted value at its commas.
        *why = QStringLiteral("值中含有逗号，请把整个值写在双引号中");
        return std::nullopt;
    }
    if (value.typeId() != QMetaType::QString) {
        *why = QStringLiteral("不是文本");
        return std::nullopt;
    }
    const QString text = value.toString();
    if (hasControlCharacter(text)) {
        *why = QStringLiteral("含有控制字符");
        return std::nullopt;
    }
    return text;
}

// The value as a problem may quote it: never a password, nor an address
// with an "@", which may carry one however malformed the rest is (no parser
// can be trusted to find the user information of an address it rejects).
QString quotable(const Key &key, const QVariant &value)
{
    const QString text = value.toStringList().join(QLatin1Char(','));
    const bool address =
        QLatin1String(key.name) == QLatin1String("collection/target") || text.contains(QLatin1String("://"));
    if (key.secret || (address && text.contains(QLatin1Char('@'))))
        return QString();
    return QStringLiteral("“%1”").arg(text);
}

} // namespace

QStringList knownKeys()
{
    QStringList names;
    for (const Key &key : keys())
        names.append(QLatin1String(key.name));
    return names;
}

QStringList searchPaths()
{
    QStringList paths;
    for (const QString &folder : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation))
        if (!folder.isEmpty())
            paths.append(QDir(folder).filePath(kFileInFolder));
    paths.removeDuplicates();
    return paths;
}

StationSettings read()
{
    return read(searchPaths());
}

StationSettings read(const QStringList &filesHighestFirst)
{
    StationSettings result;
    std::vector<Source> sources;
    for (const QString &path : filesHighestFirst) {
        const QFileInfo info(path);
        if (!info.exists())
            continue;
        auto settings = std::make_unique<QSettings>(path, QSettings::IniFormat);
        if (!info.isFile() || !info.isReadable() || settings->status() != QSettings::NoError) {
            result.problems.append(
                QStringLiteral("无法读取设置文件 %1，其中的设置都未使用。").arg(QDir::toNativeSeparators(path)));
            continue;
        }
        nameUnknownKeys(*settings, path, &result.problems);
        sources.push_back({path, std::move(settings)});
    }

    QHash<QString, QString> values;
    QHash<QString, QString> fileOf; // the file each value came from
    for (const Key &key : keys()) {
        for (Source &source : sources) {
            if (!source.settings->contains(QLatin1String(key.name)))
                continue;
            if (key.secret && !source.settings->value(QLatin1String(key.name)).toString().isEmpty())
                result.holdsSecrets = true;
            if (!key.rule)
                break;
            QString why;
            std::optional<QString> text = rawText(*source.settings, key, &why);
            if (text && text->trimmed().isEmpty())
                continue; // an empty value leaves the key to the next file
            if (text)
                text = key.rule(*text, &why);
            if (text) {
                values.insert(QLatin1String(key.name), *text);
                fileOf.insert(QLatin1String(key.name), source.path);
                break;
            }
            const QString quoted = quotable(key, source.settings->value(QLatin1String(key.name)));
            result.problems.append(
                QStringLiteral("设置文件 %1 中 %2 的值%3无法使用：%4。这个值已忽略。")
                    .arg(QDir::toNativeSeparators(source.path), keyForUser(QLatin1String(key.name)), quoted, why));
        }
    }

    result.recordingFolder = values.value(QStringLiteral("recording/folder"));
    result.source = values.value(QStringLiteral("recording/source"));
    result.stationName = values.value(QStringLiteral("station/name"));
    if (result.stationName.isEmpty())
        result.stationName = QSysInfo::machineHostName();
    result.collection.target = values.value(QStringLiteral("collection/target"));
    result.collection.user = values.value(QStringLiteral("collection/user"));
    result.collection.password = values.value(QStringLiteral("collection/password"));
    result.collection.netrcPath = values.value(QStringLiteral("collection/netrc"));
    result.collection.plainHttpTrusted = values.value(QStringLiteral("collection/insecure")) == QLatin1String("yes");
    result.maxBytesPerSecond = values.value(QStringLiteral("collection/maxKiBPerSecond")).toLongLong() * 1024;
    result.holdsSecrets = result.holdsSecrets || Delivery::holdsSecret(result.collection);
    // Said at every start, though delivery refuses on its own: a school
    // should learn it before the first recording waits for an upload.
    if (const std::optional<QString> refused = Delivery::credentialsProblem(result.collection))
        result.problems.append(
            QStringLiteral("设置文件 %1 中的收集设置无法使用：%2。")
                .arg(QDir::toNativeSeparators(fileOf.value(QStringLiteral("collection/target"))), *refused));
    return result;
}

QString expandHome(const QString &path)
{
    static const QStringList prefixes = {QStringLiteral("~"), QStringLiteral("${HOME}"), QStringLiteral("$HOME")};
    for (const QString &prefix : prefixes) {
        if (path == prefix)
            return QDir::homePath();
        if (path.startsWith(prefix + QLatin1Char('/')))
            return QDir::homePath() + path.mid(prefix.size());
    }
    return path;
}

QString applySource(const StationSettings &settings)
{
    if (qEnvironmentVariableIsEmpty("PULSE_SOURCE") && !settings.source.isEmpty())
        qputenv("PULSE_SOURCE", settings.source.toUtf8());
    return qEnvironmentVariable("PULSE_SOURCE");
}

QString sourceInUse()
{
    const QString source = qEnvironmentVariable("PULSE_SOURCE");
    return source.isEmpty() ? QStringLiteral("default") : source;
}

bool prepareRecordingFolder(const QString &folder, QString *reason)
{
    return Platform::forceDirectories(folder, reason);
}

} // namespace StationSettingsFile
