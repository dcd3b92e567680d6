// The station's settings file as IT and users write it: the files found
// through XDG_CONFIG_HOME and XDG_CONFIG_DIRS (pointed at a scratch folder),
// which file wins for each key, what an unusable value or file does, the
// home folder in paths, PULSE_SOURCE against the file, and a recording
// folder that cannot be made.

#include "station/StationSettings.h"

#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <optional>

namespace {

const QString kInFolder = QStringLiteral("oral-exam-recorder/oral-exam-recorder.ini");
// Marks a file that exists but cannot be read: a folder stands in its place.
const QString kUnreadable = QStringLiteral("<unreadable>");

void writeFile(const QString &path, const QString &text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (text == kUnreadable) {
        QVERIFY(QDir().mkpath(path));
        return;
    }
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text.toUtf8());
}

// Sets or clears an environment variable for one test and puts it back.
class ScopedEnv
{
public:
    ScopedEnv(const char *name, const std::optional<QByteArray> &value) : m_name(name)
    {
        if (qEnvironmentVariableIsSet(name))
            m_old = qgetenv(name);
        if (value)
            qputenv(name, *value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv()
    {
        if (m_old)
            qputenv(m_name, *m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    std::optional<QByteArray> m_old;
};

} // namespace

class TestStationSettings : public QObject
{
    Q_OBJECT

    // A folder of its own for every test row: QSettings keeps what it read of
    // a file and trusts it while the file's size and time stamp stay the
    // same, which two rows written within one tick can share.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ScopedEnv> m_home, m_config, m_dirs;

    QString base() const { return m_dir->path(); }
    QString home() const { return base() + "/home"; }
    QString userFile() const { return base() + "/user/" + kInFolder; }
    QString systemFile(int n) const { return base() + QStringLiteral("/system%1/").arg(n) + kInFolder; }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        QVERIFY(QDir().mkpath(home()));
        m_home = std::make_unique<ScopedEnv>("HOME", home().toUtf8());
        m_config = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (base() + "/user").toUtf8());
        m_dirs = std::make_unique<ScopedEnv>("XDG_CONFIG_DIRS", (base() + "/system1:" + base() + "/system2").toUtf8());
    }

    void cleanup()
    {
        m_home.reset();
        m_config.reset();
        m_dirs.reset();
        m_dir.reset();
    }

    void searchesTheUserFileFirstThenTheSystemFolders()
    {
        QCOMPARE(StationSettingsFile::searchPaths(), QStringList({userFile(), systemFile(1), systemFile(2)}));
    }

    void eachKeyFromTheFirstFileWithAUsableValue_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("system1");
        QTest::addColumn<QString>("system2");
        QTest::addColumn<QString>("folder"); // "~" stands for the home folder
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("station"); // empty: the host name
        QTest::addColumn<QString>("target");
        QTest::addColumn<QStringList>("problems"); // words each expected problem holds, in order

        const QString full = "[recording]\nfolder=/srv/exam\nsource=alsa_input.usb-mic.analog-stereo\n"
                             "[station]\nname=考场-07\n"
                             "[collection]\ntarget=https://dav.school.example/exams\nuser=station07\n"
                             "password=\"pa,ss word\"\nnetrc=/etc/oral-exam-recorder/netrc\n";
        // clang-format off
        QTest::newRow("no file") << "" << "" << "" << "" << "" << "" << "" << QStringList();
        QTest::newRow("system file only") << "" << full << ""
            << "/srv/exam" << "alsa_input.usb-mic.analog-stereo" << "考场-07" << "https://dav.school.example/exams"
            << QStringList();
        QTest::newRow("user overrides system, key by key") << "[recording]\nfolder=~/口语录音\n" << full << ""
            << "~/口语录音" << "alsa_input.usb-mic.analog-stereo" << "考场-07" << "https://dav.school.example/exams"
            << QStringList();
        QTest::newRow("first system folder before the second") << "" << "[station]\nname=A\n"
            << "[station]\nname=B\n[recording]\nsource=mic-b\n"
            << "" << "mic-b" << "A" << "" << QStringList();
        QTest::newRow("empty value leaves the key to the next file") << "[recording]\nfolder=\n"
            << "[recording]\nfolder=/srv/exam\n" << "" << "/srv/exam" << "" << "" << "" << QStringList();
        QTest::newRow("$HOME and ${HOME}") << "[recording]\nfolder=$HOME/rec/../录音\n[collection]\ntarget=${HOME}/share\n"
            << "" << "" << "~/录音" << "" << "" << "~/share" << QStringList();
        QTest::newRow("~ alone") << "[recording]\nfolder=~\n" << "" << "" << "~" << "" << "" << "" << QStringList();
        QTest::newRow("quoted comma") << "[station]\nname=\"Room 1, PC 7\"\n" << "" << ""
            << "" << "" << "Room 1, PC 7" << "" << QStringList();

        QTest::newRow("relative folder") << "[recording]\nfolder=recordings\n" << "" << ""
            << "" << "" << "" << "" << QStringList({"[recording] folder", "“recordings”", "不是绝对路径"});
        QTest::newRow("bad user value, system value used") << "[recording]\nfolder=recordings\n"
            << "[recording]\nfolder=/srv/exam\n" << "" << "/srv/exam" << "" << "" << ""
            << QStringList({"[recording] folder"});
        QTest::newRow("other variables are not expanded") << "[recording]\nfolder=$USER/rec\n" << "" << ""
            << "" << "" << "" << "" << QStringList({"“$USER/rec”"});
        QTest::newRow("~user is not expanded") << "[recording]\nfolder=~root/rec\n" << "" << ""
            << "" << "" << "" << "" << QStringList({"不是绝对路径"});
        QTest::newRow("source with a blank") << "[recording]\nsource=my mic\n" << "" << ""
            << "" << "" << "" << "" << QStringList({"[recording] source", "不是有效的音源名称"});
        QTest::newRow("station with a slash") << "[station]\nname=a/b\n" << "" << ""
            << "" << "" << "" << "" << QStringList({"[station] name", "不能含有 /"});
        QTest::newRow("station ..") << "[station]\nname=..\n" << "" << "" << "" << "" << "" << ""
            << QStringList({"[station] name"});
        QTest::newRow("unquoted comma") << "[station]\nname=Room 1, PC 7\n" << "" << ""
            << "" << "" << "" << "" << QStringList({"[station] name", "逗号"});
        QTest::newRow("control character") << "[station]\nname=\"a\\tb\"\n" << "" << ""
            << "" << "" << "" << "" << QStringList({"控制字符"});
        QTest::newRow("credentials in the URL") << "[collection]\ntarget=https://u:s3cret@dav.example/x\n" << "" << ""
            << "" << "" << "" << "" << QStringList({"[collection] target", "网址中不能含有用户名或密码"});
        QTest::newRow("password with a comma is not quoted back") << "[collection]\npassword=s3cret,x\n" << "" << ""
            << "" << "" << "" << "" << QStringList({"[collection] password 的值无法使用"});
        QTest::newRow("other scheme") << "[collection]\ntarget=smb://server/share\n" << "" << ""
            << "" << "" << "" << "" << QStringList({"[collection] target"});
        QTest::newRow("misspelt key") << "[recording]\nfoldr=/srv/exam\n" << "" << ""
            << "" << "" << "" << "" << QStringList({"[recording] foldr", "不是已知的设置项"});
        QTest::newRow("misspelt collection key") << "[collection]\ntarget=/mnt/share\nmaxKibPerSecond=5\n" << "" << ""
            << "" << "" << "" << "/mnt/share" << QStringList({"[collection] maxKibPerSecond", "不是已知的设置项"});
        QTest::newRow("key above every group") << "station=station-07\n[station]\nname=A\n" << "" << ""
            << "" << "" << "A" << "" << QStringList({"中的 station 写在所有 [组] 之前"});
        QTest::newRow("[General] is above every group") << "[General]\nname=A\n" << "" << ""
            << "" << "" << "" << "" << QStringList({"中的 name 写在所有 [组] 之前"});
        QTest::newRow("unknown group") << "[stations]\nname=A\n" << "" << ""
            << "" << "" << "" << "" << QStringList({"[stations] name", "不是已知的设置项"});
        QTest::newRow("group in other letters") << "[Station]\nname=A\n" << "" << ""
            << "" << "" << "" << "" << QStringList({"[Station] name", "不是已知的设置项"});
        QTest::newRow("misspelt room key") << "[room]\nbrokr=mqtt://room.example\n" << "" << ""
            << "" << "" << "" << "" << QStringList({"[room] brokr", "不是已知的设置项"});
        QTest::newRow("comments with = in them") << "# top=1\n[station]\n#name=B\n# a = b\n; c=d\nname=A\n"
            << "" << "" << "" << "" << "A" << "" << QStringList();
        QTest::newRow("room keys are known, read elsewhere")
            << "[room]\nbroker=mqtt://room.example:1883\nname=1\nuser=u\npassword=s3cret\ncafile=/etc/ca.pem\nnames=no\n"
            << "" << "" << "" << "" << "" << "" << QStringList();
        QTest::newRow("unreadable user file, system file used") << kUnreadable << full << ""
            << "/srv/exam" << "alsa_input.usb-mic.analog-stereo" << "考场-07" << "https://dav.school.example/exams"
            << QStringList({"无法读取设置文件"});
        // clang-format on
    }

    void eachKeyFromTheFirstFileWithAUsableValue()
    {
        QFETCH(QString, user);
        QFETCH(QString, system1);
        QFETCH(QString, system2);
        QFETCH(QString, folder);
        QFETCH(QString, source);
        QFETCH(QString, station);
        QFETCH(QString, target);
        QFETCH(QStringList, problems);
        if (!user.isEmpty())
            writeFile(userFile(), user);
        if (!system1.isEmpty())
            writeFile(systemFile(1), system1);
        if (!system2.isEmpty())
            writeFile(systemFile(2), system2);

        const StationSettings s = StationSettingsFile::read();
        const auto homed = [this](QString path) { return path.startsWith('~') ? home() + path.mid(1) : path; };
        QCOMPARE(s.recordingFolder, homed(folder));
        QCOMPARE(s.source, source);
        QCOMPARE(s.stationName, station.isEmpty() ? QSysInfo::machineHostName() : station);
        QCOMPARE(s.collection.target, homed(target));
        QCOMPARE(s.problems.size(), problems.isEmpty() ? 0 : 1);
        for (const QString &words : problems)
            QVERIFY2(s.problems.value(0).contains(words), qPrintable(s.problems.join('\n') + " lacks " + words));
        // A problem names the file it comes from.
        for (const QString &problem : s.problems)
            QVERIFY2(problem.contains(userFile()) || problem.contains(systemFile(1)), qPrintable(problem));
        // No password is ever quoted back.
        for (const QString &problem : s.problems)
            QVERIFY(!problem.contains("s3cret") && !problem.contains("pa,ss"));
    }

    void maxKiBPerSecondIsChecked_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<qint64>("bytesPerSecond"); // -1: a problem, no cap
        QTest::newRow("absent") << "" << qint64(0);
        QTest::newRow("0, no cap") << "0" << qint64(0);
        QTest::newRow("256") << "256" << qint64(256 * 1024);
        QTest::newRow("blanks around") << " 12 " << qint64(12 * 1024);
        QTest::newRow("largest") << "1048576" << (qint64(1) << 30);
        QTest::newRow("too large") << "1048577" << qint64(-1);
        QTest::newRow("past 64 bits") << "99999999999999999999" << qint64(-1);
        QTest::newRow("negative") << "-1" << qint64(-1);
        QTest::newRow("plus sign") << "+5" << qint64(-1);
        QTest::newRow("fraction") << "1.5" << qint64(-1);
        QTest::newRow("unit") << "10k" << qint64(-1);
        QTest::newRow("words") << "fast" << qint64(-1);
    }

    void maxKiBPerSecondIsChecked()
    {
        QFETCH(QString, value);
        QFETCH(qint64, bytesPerSecond);
        writeFile(userFile(), "[collection]\ntarget=/mnt/share\nmaxKiBPerSecond=" + value + "\n");
        const StationSettings s = StationSettingsFile::read();
        QCOMPARE(s.maxBytesPerSecond, std::max<qint64>(bytesPerSecond, 0));
        QCOMPARE(s.problems.size(), bytesPerSecond < 0 ? 1 : 0);
        if (bytesPerSecond < 0)
            QVERIFY2(s.problems[0].contains("[collection] maxKiBPerSecond") && s.problems[0].contains(userFile()) &&
                         s.problems[0].contains("KiB/s"),
                     qPrintable(s.problems[0]));
        QCOMPARE(s.collection.target, "/mnt/share");
    }

    void credentialsAreReadForTheCollection()
    {
        writeFile(userFile(), "[collection]\ntarget=/mnt/share\nuser=u1\npassword=\"p,w\"\nnetrc=~/.netrc\n");
        const StationSettings s = StationSettingsFile::read();
        QVERIFY(s.problems.isEmpty());
        QCOMPARE(s.collection.target, "/mnt/share");
        QCOMPARE(s.collection.user, "u1");
        QCOMPARE(s.collection.password, "p,w");
        QCOMPARE(s.collection.netrcPath, home() + "/.netrc");
    }

    void pulseSourceWinsOverTheFile_data()
    {
        QTest::addColumn<std::optional<QByteArray>>("environment");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("inUse");
        // clang-format off
        QTest::newRow("file names a source") << std::optional<QByteArray>() << "mic-file" << "mic-file";
        QTest::newRow("PULSE_SOURCE set") << std::optional<QByteArray>("mic-env") << "mic-file" << "mic-env";
        QTest::newRow("PULSE_SOURCE empty") << std::optional<QByteArray>("") << "mic-file" << "mic-file";
        QTest::newRow("neither") << std::optional<QByteArray>() << "" << "default";
        QTest::newRow("PULSE_SOURCE only") << std::optional<QByteArray>("mic-env") << "" << "mic-env";
        // clang-format on
    }

    void pulseSourceWinsOverTheFile()
    {
        QFETCH(std::optional<QByteArray>, environment);
        QFETCH(QString, file);
        QFETCH(QString, inUse);
        ScopedEnv env("PULSE_SOURCE", environment);
        if (!file.isEmpty())
            writeFile(userFile(), "[recording]\nsource=" + file + "\n");
        const QString applied = StationSettingsFile::applySource(StationSettingsFile::read());
        QCOMPARE(applied.isEmpty() ? QStringLiteral("default") : applied, inUse);
        QCOMPARE(StationSettingsFile::sourceInUse(), inUse);
        QCOMPARE(qEnvironmentVariable("PULSE_SOURCE"), inUse == "default" ? QString() : inUse);
    }

    void recordingFolderThatCannotBeMade_data()
    {
        QTest::addColumn<QString>("folder"); // "@" stands for the scratch folder
        QTest::addColumn<bool>("made");
        QTest::addColumn<QString>("reason");
        // clang-format off
        QTest::newRow("new, with parents") << "@/a/b/录音" << true << "";
        QTest::newRow("exists") << "@" << true << "";
        QTest::newRow("a file in the way") << "@/file/rec" << false << "Not a directory";
        QTest::newRow("on a file system nobody writes") << "/proc/oer-recordings" << false << "";
        // clang-format on
    }

    void recordingFolderThatCannotBeMade()
    {
        QFETCH(QString, folder);
        QFETCH(bool, made);
        QFETCH(QString, reason);
        writeFile(base() + "/file", "x");
        folder.replace('@', base());
        QString why;
        QCOMPARE(StationSettingsFile::prepareRecordingFolder(folder, &why), made);
        QCOMPARE(QFileInfo(folder).isDir(), made);
        QVERIFY2(made ? why.isEmpty() : !why.isEmpty() && why.contains(reason), qPrintable(why));
    }
};

QTEST_GUILESS_MAIN(TestStationSettings)
#include "tst_stationsettings.moc"
