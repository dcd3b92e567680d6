// The collection's credentials as the settings give them: plain http carries
// them only to this machine or where the settings say the network is
// trusted; a netrc file is used only when it is the owner's alone and holds
// a login for the host, and each way it is not has its own words; no
// problem ever quotes a password or an address with an "@", however
// malformed. Checked through the settings reader (the start-up problems) and
// through the making of the delivery target (what the window, --deliver and
// the roster use).

#include "station/Credentials.h"
#include "delivery/DeliveryTarget.h"
#include "station/StationSettings.h"
#include "fixtures/ScratchSettings.h"

#include <QDir>
#include <QFile>
#include <QTest>
#include <cstring>
#include <linux/capability.h>
#include <optional>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Every password that must not leak contains this text, so one contains() call on a message is
// enough to detect it.
const QByteArray kSecret = "pw-secret";

// Puts at path what a row asks for. The three bracketed words stand for things that are not
// ordinary files, and mode is ignored for them; "<missing>" succeeds by creating nothing.
bool writeNetrc(const QString &path, const QByteArray &text, int mode)
{
    if (text == "<missing>")
        return true;
    if (text == "<folder>")
        return QDir().mkpath(path);
    // Mode 0600 keeps the permissions acceptable, so only the file's type can be the reason for
    // refusal. A plain blocking open of a FIFO for reading would wait for a writer, and none comes
    // here.
    if (text == "<fifo>")
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    // The mode is set after the write, so the umask cannot alter it and even a file meant to end
    // as 0000 can be filled first.
    return ScratchSettings::write(path, text) && ::chmod(QFile::encodeName(path).constData(), mode_t(mode)) == 0;
}

// Root passes every file permission through two capabilities; while this
// object lives, this thread works without them, so that a file of mode 0000
// is unreadable to root too. Put back when it goes.
class WithoutPermissionOverride
{
public:
    // Reads the thread's capabilities into m_saved and applies a copy with two bits cleared. If
    // either call fails, m_lowered stays false, which the test must check before relying on the
    // effect.
    WithoutPermissionOverride()
    {
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct lowered[2];
        std::memcpy(lowered, m_saved, sizeof lowered);
        // Only the effective set is reduced. The permitted set keeps both bits, and that is what
        // allows the destructor to raise them again. Both capability numbers are below 32, so they
        // lie in the first of the two structures.
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_lowered = ::syscall(SYS_capset, &m_header, lowered) == 0;
    }
    ~WithoutPermissionOverride()
    {
        // Restores only what was really changed; after a failed capget, m_saved would hold nothing
        // but zeros.
        if (m_lowered)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    // A copy would restore the capabilities in its own destructor, possibly while the original
    // still needs them lowered.
    WithoutPermissionOverride(const WithoutPermissionOverride &) = delete;
    WithoutPermissionOverride &operator=(const WithoutPermissionOverride &) = delete;

    bool lowered() const { return m_lowered; }

private:
    // Version 3 of the interface spreads 64 capability bits over two structures, hence the arrays
    // of two. Pid 0 means the calling thread.
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_lowered = false;
};

} // namespace

// Every test writes its files through a fresh ScratchSettings and then calls the real reader, so
// each row starts from its own settings. The file has to be complete before
// StationSettingsFile::read() is called, and the target is made from the collection which that
// call returns.
class TestSettingsCredentials : public QObject
{
    Q_OBJECT

private slots:
    void netrcEachWayItCannotBeUsed_data()
    {
        QTest::addColumn<QByteArray>("netrc"); // or <missing>, <folder>, <fifo>
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("words"); // what the problem says; empty: usable

        const QByteArray entry = "machine dav.example login u password " + kSecret + "\n";
        // clang-format off
        QTest::newRow("entry for the host") << entry << 0600 << "";
        QTest::newRow("owner may only read") << entry << 0400 << "";
        // Host names match without regard to case: this entry has to serve dav.example.
        QTest::newRow("host in other letters") << "machine DAV.Example login u password " + kSecret << 0600 << "";
        QTest::newRow("default entry") << "default login u password " + kSecret << 0600 << "";
        // After C++ unescaping the file holds "pw-secret \" x" in quotes: blanks and an escaped
        // quote inside one password.
        QTest::newRow("quoted password with blanks")
            << "machine dav.example login u password \"" + kSecret + " \\\" x\"\n" << 0600 << "";
        // The empty line ends the macro, so the entry after it is seen again. The row "macro never
        // ends" lacks that line.
        QTest::newRow("comment and a macro") << "# school\nmacdef init\ncd /pub\nget x\n\n" + entry << 0600 << "";
        QTest::newRow("missing") << QByteArray("<missing>") << 0 << "不存在";
        QTest::newRow("a folder") << QByteArray("<folder>") << 0 << "不是普通文件";
        QTest::newRow("a FIFO") << QByteArray("<fifo>") << 0 << "不是普通文件";
        QTest::newRow("others may read") << entry << 0644 << "权限是 0644";
        QTest::newRow("the group may read") << entry << 0640 << "权限是 0640";
        // Write permission alone for others is enough to refuse the file, even though they cannot
        // read it.
        QTest::newRow("others may write") << entry << 0602 << "权限是 0602";
        QTest::newRow("machine without a name") << QByteArray("machine\n") << 0600 << "第 1 行不符合 netrc 格式";
        QTest::newRow("login before any machine") << "login u password " + kSecret << 0600 << "第 1 行不符合";
        QTest::newRow("misspelt word") << "machine dav.example\nlogin u\npasswd " + kSecret << 0600 << "第 3 行不符合";
        QTest::newRow("quote never closed") << "machine dav.example login u password \"" + kSecret << 0600 << "第 1 行不符合";
        // Without an empty line the macro swallows the entry, so the complaint is about a missing
        // login for the host, not about the format.
        QTest::newRow("macro never ends") << "macdef init\ncd /pub\n" + entry << 0600 << "没有 dav.example 的用户名和密码";
        QTest::newRow("another host only") << "machine other.example login u password " + kSecret << 0600
            << "没有 dav.example 的用户名和密码";
        QTest::newRow("entry without a password") << QByteArray("machine dav.example login u\n") << 0600
            << "dav.example 的条目缺少 login 或 password";
        // 2 << 20 is 2097152 bytes, all of them one comment, so the size and not the content must
        // cause the refusal.
        QTest::newRow("too big for a netrc") << QByteArray(2 << 20, '#') << 0600 << "太大";
        // Mode 0 grants nothing to group or others, so the complaint is not about permissions
        // being too wide but about the file being unreadable.
        QTest::newRow("nobody may read") << entry << 0 << "无法读取 netrc 文件";
        // clang-format on
    }

    void netrcEachWayItCannotBeUsed()
    {
        QFETCH(QByteArray, netrc);
        QFETCH(int, mode);
        QFETCH(QString, words);
        ScratchSettings scratch;
        // A name that a chain of arg() calls would garble.
        const QString path = scratch.home() + "/net%1rc%2";
        QVERIFY(writeNetrc(path, netrc, mode));
        // Declared at function level so that the lowered state lasts through all three checks
        // below. Being declared after scratch, it is destroyed first, and the capabilities are
        // back before scratch goes.
        std::optional<WithoutPermissionOverride> unprivileged;
        // Only root needs this; for another user, mode 0000 already blocks the owner. It comes
        // after writeNetrc, so the file is set up with full rights.
        if (QByteArray(QTest::currentDataTag()) == "nobody may read" && ::geteuid() == 0)
            QVERIFY2(unprivileged.emplace().lowered(), "root cannot give up reading every file");

        const std::optional<QString> problem = Delivery::netrcProblem(path, "dav.example");
        // An empty words column means the file is usable, and then netrcProblem must return no
        // value at all.
        QCOMPARE(problem.has_value(), !words.isEmpty());
        if (!problem)
            return;
        QVERIFY2(problem->contains(words), qPrintable(*problem));
        // The path must appear unchanged, %1 and %2 included.
        QVERIFY2(problem->contains(path), qPrintable(*problem));
        QVERIFY2(!problem->contains(kSecret), qPrintable(*problem));

        // The same words at start-up, and the target refused for them.
        QVERIFY(
            ScratchSettings::write(scratch.userFile(), "[collection]\ntarget=https://dav.example/x\nnetrc=~/net%1rc%2\n"));
        // The settings name the file through ~, so the reader has to expand it to the scratch home
        // to reach the same file and produce the same words.
        const StationSettings s = StationSettingsFile::read();
        QCOMPARE(s.problems.size(), 1);
        QVERIFY2(s.problems[0].contains(words) && s.problems[0].contains(scratch.userFile()),
                 qPrintable(s.problems[0]));
        QString error;
        QVERIFY(!Delivery::makeTarget(s.collection, 0, &error));
        // makeTarget must hand on the text of netrcProblem exactly, while the start-up problem
        // need only contain the words and the settings file's path.
        QCOMPARE(error, *problem);
    }

    void credentialsOverPlainHttp_data()
    {
        QTest::addColumn<QString>("collection");   // the [collection] group's lines
        QTest::addColumn<QStringList>("problems"); // words of each problem, in order
        QTest::addColumn<bool>("delivers");        // a target can be made from the settings

        const QString credentials = "user=u\npassword=" + kSecret + "\n";
        const QStringList plain = {"明文 http"};
        // clang-format off
        QTest::newRow("https") << "target=https://dav.school.example/x\n" + credentials << QStringList() << true;
        QTest::newRow("http") << "target=http://dav.school.example/x\n" + credentials << plain << false;
        QTest::newRow("HTTP in capitals") << "target=HTTP://dav.school.example/x\n" + credentials << plain << false;
        // A user name without a password already counts as credentials.
        QTest::newRow("http, user only") << QString("target=http://dav.school.example/x\nuser=u\n") << plain << false;
        QTest::newRow("http, netrc") << QString("target=http://dav.school.example/x\nnetrc=~/.netrc\n") << plain << false;
        QTest::newRow("http, trusted network") << "target=http://dav.school.example/x\ninsecure=yes\n" + credentials
            << QStringList() << true;
        QTest::newRow("http, insecure=no") << "target=http://dav.school.example/x\ninsecure=no\n" + credentials
            << plain << false;
        // A value that is neither yes nor no is reported and does not grant trust, so two problems
        // are expected, in this order.
        QTest::newRow("http, insecure=maybe") << "target=http://dav.school.example/x\ninsecure=maybe\n" + credentials
            << QStringList({"[collection] insecure", "明文 http"}) << false;
        // Plain http by itself is accepted; it is refused only in combination with credentials.
        QTest::newRow("http, no credentials") << QString("target=http://dav.school.example/x\n") << QStringList() << true;
        QTest::newRow("http to 127.0.0.1") << "target=http://127.0.0.1:8080/x\n" + credentials << QStringList() << true;
        // The whole 127.x.x.x range is this machine, not just 127.0.0.1.
        QTest::newRow("http to 127.1.2.3") << "target=http://127.1.2.3/x\n" + credentials << QStringList() << true;
        QTest::newRow("http to localhost") << "target=http://localhost/x\n" + credentials << QStringList() << true;
        QTest::newRow("http to ::1") << "target=http://[::1]:8080/x\n" + credentials << QStringList() << true;
        // This is a host name, not an address: a test for the prefix "127." would wrongly take it
        // for this machine.
        QTest::newRow("http to a name starting 127.") << "target=http://127.0.0.1.example/x\n" + credentials
            << plain << false;
        // A private address is still another machine, so the credentials would cross the network.
        QTest::newRow("http to the school network") << "target=http://10.0.0.7/x\n" + credentials << plain << false;
        QTest::newRow("a folder with a password") << "target=/mnt/share\n" + credentials << QStringList() << true;
        // clang-format on
    }

    void credentialsOverPlainHttp()
    {
        QFETCH(QString, collection);
        QFETCH(QStringList, problems);
        QFETCH(bool, delivers);
        ScratchSettings scratch;
        // The netrc is made usable for every row, so that in the row "http, netrc" plain http
        // remains the only thing to complain about.
        QVERIFY(ScratchSettings::write(scratch.home() + "/.netrc", "default login u password " + kSecret));
        QVERIFY(::chmod(QFile::encodeName(scratch.home() + "/.netrc").constData(), 0600) == 0);
        QVERIFY(ScratchSettings::write(scratch.userFile(), ("[collection]\n" + collection).toUtf8()));

        const StationSettings s = StationSettingsFile::read();
        // Checking the count first keeps the indexes in the loop below within s.problems.
        QCOMPARE(s.problems.size(), problems.size());
        for (int i = 0; i < problems.size(); ++i) {
            QVERIFY2(s.problems[i].contains(problems[i]), qPrintable(s.problems[i]));
            QVERIFY2(s.problems[i].contains(scratch.userFile()), qPrintable(s.problems[i]));
        }
        QString error;
        const std::unique_ptr<DeliveryTarget> target = Delivery::makeTarget(s.collection, 0, &error);
        QCOMPARE(bool(target), delivers);
        // The refusal must also name the setting that lifts it.
        if (!delivers)
            QVERIFY2(error.contains("明文 http") && error.contains("insecure=yes"), qPrintable(error));
        // One check covers both outlets, the start-up problems and the error from makeTarget, for
        // accepted rows as well as refused ones.
        QVERIFY(!(s.problems.join('\n') + error).contains(kSecret));
    }

    // The address is the one value that may carry a password in any shape:
    // whatever the parser makes of it, it is never quoted back.
    void targetWithAnAtIsNeverQuoted_data()
    {
        QTest::addColumn<QString>("target");
        const QString secret = QString::fromLatin1(kSecret);
        QTest::newRow("bad host") << "http://u:" + secret + "@[bad/x";
        QTest::newRow("bad port") << "https://u:" + secret + "@dav.example:port/x";
        QTest::newRow("no host") << "http://u:" + secret + "@";
        // "%zz" is not a valid percent escape, so a strict parser may reject the address before it
        // has separated the password from the host.
        QTest::newRow("percent in the password") << "https://u:pw%zz" + secret + "@dav.example/x";
        QTest::newRow("other scheme") << "ftp://u:" + secret + "@dav.example/x";
        // Without "//" the leading "u:" can itself be read as a scheme, and the password then sits
        // in what looks like a path.
        QTest::newRow("no scheme") << "u:" + secret + "@dav.example/x";
        // Even an address that parses properly is refused: credentials do not belong in target.
        QTest::newRow("well formed") << "https://u:" + secret + "@dav.example/x";
        // The comma separates the secret from the "@". If the value is split there, the first
        // piece holds the password but no "@" to give it away.
        QTest::newRow("comma, unquoted") << "https://u:" + secret + ",x@dav.example/x";
    }

    void targetWithAnAtIsNeverQuoted()
    {
        QFETCH(QString, target);
        ScratchSettings scratch;
        QVERIFY(ScratchSettings::write(scratch.userFile(), ("[collection]\ntarget=" + target + "\n").toUtf8()));
        const StationSettings s = StationSettingsFile::read();
        // The value is dropped as well as reported, so code using the collection later cannot pick
        // the address up.
        QVERIFY(s.collection.target.isEmpty());
        QCOMPARE(s.problems.size(), 1);
        QVERIFY2(s.problems[0].contains("[collection] target"), qPrintable(s.problems[0]));
        // The problem has to identify the line by its group and key, since no part around the "@"
        // may be repeated.
        QVERIFY2(!s.problems[0].contains(kSecret) && !s.problems[0].contains('@'), qPrintable(s.problems[0]));
    }

    void secretsAreNoticed_data()
    {
        QTest::addColumn<QString>("settings");
        QTest::addColumn<bool>("holdsSecrets");
        // Neither a target nor a user name counts as a secret.
        QTest::newRow("none") << "[collection]\ntarget=/mnt/share\nuser=u\n" << false;
        QTest::newRow("collection password") << "[collection]\npassword=p\n" << true;
        // Naming a netrc file is enough; the test does not create one.
        QTest::newRow("netrc") << "[collection]\nnetrc=/etc/netrc\n" << true;
        QTest::newRow("room password") << "[room]\npassword=p\n" << true;
        // An empty password gives nothing away, so the key's mere presence must not set the flag.
        QTest::newRow("empty password") << "[collection]\npassword=\n" << false;
    }

    void secretsAreNoticed()
    {
        QFETCH(QString, settings);
        QFETCH(bool, holdsSecrets);
        ScratchSettings scratch;
        QVERIFY(ScratchSettings::write(scratch.userFile(), settings.toUtf8()));
        QCOMPARE(StationSettingsFile::read().holdsSecrets, holdsSecrets);
    }
};

QTEST_GUILESS_MAIN(TestSettingsCredentials)
#include "tst_settings_credentials.moc"
