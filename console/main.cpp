// The invigilator's room console: every station of a room live on one
// screen, read from the room's MQTT broker.
//
//   oral-exam-room [--settings FILE] [--seating FILE] [--roster FILE]
//
// The settings are the [room] group of oral-exam-room.ini in the
// configuration folders (the user's, then XDG_CONFIG_DIRS, e.g.
// /etc/xdg/oral-exam-recorder/oral-exam-room.ini), keys as the stations'
// ([room] broker, name, user, password, cafile), and [console] seating and
// roster.

#include "app/WindowLook.h"
#include "console/ConsoleWindow.h"
#include "platform/Application.h"
#include "platform/StyleManager.h"
#include "room/RoomSettings.h"
#include "tools/roster/Roster.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <unistd.h>

namespace {

// A file given on the command line replaces the standard ones altogether. Otherwise the order of
// the list is the order of precedence, the user's folder first.
QStringList settingsFiles(const QString &given)
{
    if (!given.isEmpty())
        return {given};
    QStringList files;
    for (const QString &folder : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation))
        files << QDir(folder).filePath(QStringLiteral("oral-exam-recorder/oral-exam-room.ini"));
    return files;
}

// Returns the first non-blank value in list order. A missing file or a blank value passes the
// search on to the next file, so a blank entry in the user's file does not hide the system-wide
// one; empty means that no file sets the key.
QString consoleKey(const QStringList &files, const QString &key)
{
    for (const QString &file : files) {
        if (!QFileInfo(file).isFile())
            continue;
        const QString value = QSettings(file, QSettings::IniFormat).value(key).toString().trimmed();
        if (!value.isEmpty())
            return value;
    }
    return QString();
}

} // namespace

// Gathers the problems from settings, seating and roster before showing them together. Only
// settings that are not enabled end the program, with status 2; a bad seating or roster file is
// reported and the console still opens.
int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    // Qt needs this call to register resources that are linked in from a static library.
    Q_INIT_RESOURCE(resources);
    QApplication::setApplicationName(QStringLiteral("oral-exam-room"));
    Platform::Application::setTitle(QStringLiteral("考场监控"));
    Platform::StyleManager::trySetStyle(QStringLiteral("Ruby Graphite"));
    QApplication::setFont(WindowLook::formFont());

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("考场监控：每台考试电脑的实时状态"));
    parser.addHelpOption();
    const QCommandLineOption settingsOption(QStringLiteral("settings"), QStringLiteral("设置文件"),
                                            QStringLiteral("FILE"));
    const QCommandLineOption seatingOption(QStringLiteral("seating"), QStringLiteral("座位表（电脑,行,列）"),
                                           QStringLiteral("FILE"));
    const QCommandLineOption rosterOption(QStringLiteral("roster"), QStringLiteral("考生名单（考号,姓名）"),
                                          QStringLiteral("FILE"));
    parser.addOptions({settingsOption, seatingOption, rosterOption});
    // Ends the process itself on --help or an unknown option, so nothing below runs then.
    parser.process(application);

    const QStringList files = settingsFiles(parser.value(settingsOption));
    const Room::RoomSettings settings = Room::readRoomSettings(files);
    QStringList problems = settings.problems;
    // Added only when the settings reader named no problem of its own, so a more exact reason is
    // not followed by this general one.
    if (!settings.enabled && problems.isEmpty())
        problems << QStringLiteral("设置文件中没有 [room] 组（broker、name、user、password），无法连接考场服务器：%1")
                        .arg(files.join(QStringLiteral("、")));

    ConsoleOptions options;
    options.room = settings.roomName;
    options.brokerText =
        QStringLiteral("%1://%2:%3").arg(settings.tls ? "mqtts" : "mqtt", settings.host).arg(settings.port);
    QString error;
    // A given option wins even when its value is empty: the settings key is then not consulted and
    // no seating is loaded. The roster below follows the same rule.
    const QString seating = parser.isSet(seatingOption) ? parser.value(seatingOption)
                                                        : consoleKey(files, QStringLiteral("console/seating"));
    if (!seating.isEmpty() && !ConsoleWindow::readSeating(seating, &options.seating, &error))
        problems << error;
    const QString roster =
        parser.isSet(rosterOption) ? parser.value(rosterOption) : consoleKey(files, QStringLiteral("console/roster"));
    if (!roster.isEmpty()) {
        QList<Roster::Candidate> candidates;
        if (Roster::readCandidates(roster, &candidates, &error))
            for (const Roster::Candidate &c : candidates)
                options.roster.append({c.examNumber, c.name});
        else
            problems << error;
    }
    if (!problems.isEmpty())
        Platform::Application::showError(problems.join(QLatin1Char('\n')));
    if (!settings.enabled)
        return 2;

    // Declared before the client and so destroyed after it: the client never outlives the window
    // it reports to.
    ConsoleWindow window(options);
    Room::ClientOptions o = Room::connectionOptions(settings);
    // An MQTT broker drops the older connection when a second one uses the same client id; the
    // process id keeps two consoles on one machine apart.
    o.clientId = QStringLiteral("oer-console-%1").arg(::getpid());
    // By the MQTT rule a broker drops a client it has not heard from for one and a half times
    // this, here 7.5 seconds.
    o.keepAliveSeconds = 5;
    // "+" matches any one level and "#" everything beneath it, so a station that turns up later
    // needs no new subscription.
    o.subscriptions = {QStringLiteral("oral-exam/%1/+/#").arg(Room::topicLevel(settings.roomName))};
    Room::MqttClient client(o);
    // Attached before the start, so the window misses neither the first link state nor the first
    // messages.
    window.attach(&client);
    client.start();
    window.resize(1360, 960);
    window.show();
    return application.exec();
}
