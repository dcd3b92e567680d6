/*
 * Decides before an upload whether a target's credentials may and can be used, and answers with a
 * text for the user or with nothing when there is no objection. credentialsProblem() sorts out the
 * kind of target and where its credentials come from, and passes a netrc file on to
 * netrcProblem(). That function checks the opened file, reads it whole and has it parsed into
 * entries, which note that a login or password is present but not its value. Apart from the
 * process-wide switch in keepOutOfCoreDumps(), the functions keep no state between calls.
 */
#include "station/Credentials.h"

#include "platform/Errors.h"

#include <QDir>
#include <QFile>
#include <QUrl>
#include <cerrno>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Delivery {

namespace {

// A netrc file is a few lines; anything far bigger is not one.
constexpr qint64 kNetrcMaxBytes = 1 << 20;

// Owns one descriptor, so that each early return after the open closes it. Copying is deleted
// because two owners would close the same number twice.
class Fd
{
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Reads netrc text word by word the way curl does: blanks separate, a word
// may be quoted with \" \\ \n \r \t inside, and a word starting with "#"
// makes the rest of its line a comment.
class NetrcReader
{
public:
    explicit NetrcReader(const QByteArray &text) : m_text(text) {}

    // The line of the word just read: a word ends before its line break, which is counted only
    // when the next call skips it.
    int line() const { return m_line; }

    // The next word; false at the end or (with *broken) at a quote that
    // never closes.
    bool next(QByteArray *word, bool *broken)
    {
        *broken = false;
        word->clear();
        for (;;) {
            if (m_pos >= m_text.size())
                return false;
            const char c = m_text[m_pos];
            // Tested only where a word may begin, so ab#c stays one word. The line break is left
            // in place for advance() to count.
            if (c == '#') {
                while (m_pos < m_text.size() && m_text[m_pos] != '\n')
                    ++m_pos;
            } else if (isBlank(c)) {
                advance();
            } else {
                break;
            }
        }
        // Without an opening quote the word runs to the next blank, and quotes or backslashes
        // inside it are ordinary characters.
        if (m_text[m_pos] != '"') {
            while (m_pos < m_text.size() && !isBlank(m_text[m_pos]))
                *word += m_text[m_pos++];
            return true;
        }
        for (++m_pos; m_pos < m_text.size(); ++m_pos) {
            char d = m_text[m_pos];
            if (d == '"') {
                // Steps past the closing quote, so the next call does not take it for an opening
                // one. An empty pair of quotes is a valid, empty word.
                ++m_pos;
                return true;
            }
            if (d == '\n')
                break;
            // After a backslash n, r and t become control characters and any other character
            // stands for itself, which is how a quote gets into a quoted word.
            if (d == '\\' && m_pos + 1 < m_text.size()) {
                d = m_text[++m_pos];
                d = d == 'n' ? '\n' : d == 'r' ? '\r' : d == 't' ? '\t' : d;
            }
            *word += d;
        }
        *broken = true;
        return false;
    }

    // Past a macro's body: everything up to the next empty line.
    void skipMacro()
    {
        // The search starts right after the macro's name, so a name followed by an empty line has
        // an empty body. Without an empty line the macro reaches to the end of the text. Going
        // there by advance() keeps the line count right.
        const qsizetype end = m_text.indexOf("\n\n", m_pos);
        while (m_pos < (end < 0 ? m_text.size() : end + 2))
            advance();
    }

private:
    static bool isBlank(char c) { return QByteArrayView(" \t\r\n\f\v").contains(c); }
    void advance()
    {
        if (m_text[m_pos++] == '\n')
            ++m_line;
    }

    // A reference, not a copy: the text must outlive the reader.
    const QByteArray &m_text;
    qsizetype m_pos = 0;
    int m_line = 1;
};

struct Entry
{
    QByteArray machine;
    bool isDefault = false;
    bool hasLogin = false;
    bool hasPassword = false;
};

// The entries of a netrc file, or the line where it stops being one.
bool parseNetrc(const QByteArray &text, QList<Entry> *entries, int *badLine)
{
    NetrcReader reader(text);
    QByteArray word;
    QByteArray value;
    bool broken = false;
    while (reader.next(&word, &broken)) {
        *badLine = reader.line();
        // The value is taken together with its keyword, so in "login machine" the second word is a
        // user name and does not start an entry.
        const bool takesValue =
            word == "machine" || word == "login" || word == "password" || word == "account" || word == "macdef";
        // A keyword at the very end lacks its value; *badLine already holds the keyword's line.
        if (takesValue && !reader.next(&value, &broken))
            return false;
        if (word == "machine") {
            entries->append(Entry{value, false, false, false});
        } else if (word == "default") {
            entries->append(Entry{QByteArray(), true, false, false});
        } else if (word == "login" || word == "password" || word == "account") {
            // A login, password or account belongs to the entry opened last, so one before any
            // machine or default is an error.
            if (entries->isEmpty())
                return false;
            entries->last().hasLogin |= word == "login";
            entries->last().hasPassword |= word == "password";
        } else if (word == "macdef") {
            reader.skipMacro();
        } else {
            return false;
        }
    }
    *badLine = reader.line();
    // next() returns false both at the end and at an unclosed quote; only the first means the text
    // was parsed whole.
    return !broken;
}

QString shownPath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

} // namespace

std::optional<QString> netrcProblem(const QString &path, const QString &host)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info = {};
    if (::stat(name.constData(), &info) != 0) {
        const int e = errno;
        if (e == ENOENT)
            return QStringLiteral("netrc 文件 %1 不存在").arg(shownPath(path));
        return QStringLiteral("无法读取 netrc 文件 %1：%2").arg(shownPath(path), Platform::systemReason(e));
    }
    if (!S_ISREG(info.st_mode))
        return QStringLiteral("无法读取 netrc 文件 %1：它不是普通文件").arg(shownPath(path));
    // Not blocking: the file may have been swapped for a FIFO since stat().
    const Fd fd(::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return QStringLiteral("无法读取 netrc 文件 %1：%2").arg(shownPath(path), Platform::systemReason(errno));
    // Asked again of the open descriptor, so the type, mode and size checked from here on are
    // those of the file being read.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return QStringLiteral("无法读取 netrc 文件 %1：它不是普通文件").arg(shownPath(path));
    // Any permission bit for group or others refuses the file: 0640 leaves 040 under the mask,
    // 0600 leaves nothing.
    if ((info.st_mode & 077) != 0)
        return QStringLiteral("netrc 文件 %1 的权限是 %2，别的用户也能读取或改动，因此没有使用"
                              "（它只应由本用户读写：chmod 600 %1）")
            .arg(shownPath(path), QStringLiteral("0%1").arg(info.st_mode & 0777, 3, 8, QLatin1Char('0')));
    if (info.st_size > kNetrcMaxBytes)
        return QStringLiteral("netrc 文件 %1 太大，不是 netrc 文件").arg(shownPath(path));
    // One byte more than the size leaves room for the read that finds the end: with 100 bytes the
    // first read may return 100 and the next 0. If the file grows meanwhile, at most that one
    // extra byte is taken.
    QByteArray text(qsizetype(info.st_size) + 1, '\0');
    qsizetype got = 0;
    while (got < text.size()) {
        const ssize_t r = ::read(fd.get(), text.data() + got, size_t(text.size() - got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return QStringLiteral("无法读取 netrc 文件 %1：%2").arg(shownPath(path), Platform::systemReason(errno));
        if (r == 0)
            break;
        got += r;
    }
    text.truncate(got);

    QList<Entry> entries;
    int badLine = 0;
    // The words are never quoted: a misplaced one may be a password.
    if (!parseNetrc(text, &entries, &badLine))
        return QStringLiteral("netrc 文件 %1 的第 %2 行不符合 netrc 格式（machine 主机 login 用户名 password 密码）")
            .arg(shownPath(path), QString::number(badLine));
    const auto usable = [](const Entry &e) { return e.hasLogin && e.hasPassword; };
    // The first entry for the host decides, even when it is incomplete and a later one is not.
    for (const Entry &e : entries)
        if (!e.isDefault && QString::fromUtf8(e.machine).compare(host, Qt::CaseInsensitive) == 0)
            return usable(e) ? std::nullopt
                             : std::optional<QString>(QStringLiteral("netrc 文件 %1 中 %2 的条目缺少 login 或 password")
                                                          .arg(shownPath(path), host));
    // Reached only when no machine matched, so default may stand anywhere in the file.
    for (const Entry &e : entries)
        if (e.isDefault)
            return usable(e)
                       ? std::nullopt
                       : std::optional<QString>(QStringLiteral("netrc 文件 %1 中 default 条目缺少 login 或 password")
                                                    .arg(shownPath(path)));
    return QStringLiteral("netrc 文件 %1 中没有 %2 的用户名和密码").arg(shownPath(path), host);
}

bool isLoopbackHost(const QString &host)
{
    const QString h = host.toLower();
    if (h == QLatin1String("localhost") || h == QLatin1String("::1"))
        return true;
    const QStringList parts = h.split(QLatin1Char('.'));
    if (parts.size() != 4 || parts[0] != QLatin1String("127"))
        return false;
    for (const QString &part : parts) {
        bool ok = false;
        const int value = part.toInt(&ok);
        if (!ok || value < 0 || value > 255 || part.size() > 3)
            return false;
    }
    return true;
}

std::optional<QString> credentialsProblem(const CollectionTarget &target)
{
    const QString text = target.target.trimmed();
    const bool http = text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive);
    if (!http && !text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        return std::nullopt; // a folder: no credentials go anywhere
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt; // not an address at all: said where it is made
    const bool userGiven = !target.user.isEmpty() || !url.userName().isEmpty();
    // A user name in the settings or in the URL takes precedence, and the netrc file is then not
    // even opened.
    const bool netrcUsed = !userGiven && !target.netrcPath.isEmpty();
    const bool credentials = userGiven || !target.password.isEmpty() || !url.password().isEmpty() || netrcUsed;
    // Comes before the netrc check, so a target refused for plain http gets this message whatever
    // state its netrc file is in.
    if (http && credentials && !target.plainHttpTrusted && !isLoopbackHost(url.host()))
        return QStringLiteral(
            "收集目标是明文 http 网址，用户名和密码会不加密地经过网络，因此不上传"
            "（请改用 https://；只有确信网络可信时，才可在设置文件的 [collection] 中写 insecure=yes）");
    if (netrcUsed)
        return netrcProblem(target.netrcPath, url.host());
    return std::nullopt;
}

bool holdsSecret(const CollectionTarget &target)
{
    // A netrc path counts as well as a password. An @ may mark credentials inside a URL; a folder
    // path containing one also gives true. A user name by itself does not count.
    return !target.password.isEmpty() || !target.netrcPath.isEmpty() || target.target.contains(QLatin1Char('@'));
}

// Acts on the whole process, not just the calling thread: the kernel then writes no core dump,
// which would contain passwords held in memory. It also keeps unprivileged debuggers from
// attaching.
void keepOutOfCoreDumps()
{
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

} // namespace Delivery
