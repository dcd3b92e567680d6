/*
 * Turns each delivery operation on a WebDAV server into one HTTP request and runs it through
 * libcurl. An operation fills a Request on its own stack and hands it to perform(), which sets up
 * the shared curl handle, lets the callbacks move the bytes and returns the HTTP status, or -1
 * when no usable answer came. The operation then decides what that status means, since a 404 or
 * 405 is not a failure everywhere. The handle, the listing counters and the failure kind belong to
 * the target, so one target runs one request at a time; the cancel flag alone is read as an atomic
 * during a transfer. The default limits are shared by the process under a mutex and copied into
 * each target when it is made.
 */
#include "delivery/WebDavTarget.h"

#include "delivery/Fd.h"

#include <QCryptographicHash>
#include <QFile>
#include <QXmlStreamReader>

#include <climits>
#include <curl/curl.h>
#include <fcntl.h>
#include <memory>
#include <mutex>

// Carries both the order and the outcome of one request: the operation fills in the upper part,
// the callbacks update received and overLimit. curl holds plain pointers into it, so it must stay
// in place until perform() returns.
struct WebDavTarget::Request
{
    const char *method = "GET";
    QList<QByteArray> headers;
    QByteArray body;              // a request body held in memory (PROPFIND)
    QFile *upload = nullptr;      // or a file to send (PUT)
    QCryptographicHash *hash = nullptr; // the response body goes into the hash
    const DeliveryTarget::Copy *copy = nullptr; // and, with the hash, to this
    QByteArray *response = nullptr;     // or into memory
    qint64 received = 0;
    qint64 limit = 64 * 1024;     // the most response bytes taken (-1: no bound); past it the transfer stops
    bool overLimit = false;       // it stopped there, with limit bytes taken
    qint64 size = 0;              // the bytes the transfer is expected to move, for its time bound
    QByteArray url;
};

namespace {

struct SlistDeleter
{
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

// curl's global setup must run once before any handle exists, and targets may be built on several
// threads. Hence the once_flag, and the call from the constructor.
void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Taking fewer bytes than offered makes curl end the transfer with CURLE_WRITE_ERROR, which
// perform() excuses when overLimit is set. With limit 101, 64 bytes received and a chunk of 50,
// take is 37, received becomes 101 and the transfer stops. A body of exactly 101 bytes ends
// normally with overLimit still false, so callers must also look at received.
size_t writeBody(char *data, size_t size, size_t count, void *user)
{
    auto *r = static_cast<WebDavTarget::Request *>(user);
    const size_t n = size * count;
    // An answer longer than asked for is cut where it passes the limit: a
    // server that never ends its body is not read for ever.
    const qint64 take = r->limit < 0 ? qint64(n) : std::min<qint64>(qint64(n), r->limit - r->received);
    if (r->hash) {
        r->hash->addData(QByteArrayView(data, qsizetype(take)));
        if (r->copy && *r->copy)
            (*r->copy)(data, take);
    } else if (r->response)
        r->response->append(data, qsizetype(take));
    r->received += take;
    if (take < qint64(n)) {
        r->overLimit = true;
        return 0;
    }
    return n;
}

size_t readBody(char *buffer, size_t size, size_t count, void *user)
{
    auto *r = static_cast<WebDavTarget::Request *>(user);
    const qint64 n = r->upload->read(buffer, qint64(size * count));
    // Zero at the end of the file tells curl the body is complete. A read error is negative and
    // would turn into a huge count as size_t, so it becomes curl's abort code instead.
    return n < 0 ? CURL_READFUNC_ABORT : size_t(n);
}

// curl rewinds the file through this when it must send a body again, for instance after a kept
// connection turns out to be closed. Without it such a resend would fail.
int seekBody(void *user, curl_off_t offset, int origin)
{
    auto *r = static_cast<WebDavTarget::Request *>(user);
    if (origin != SEEK_SET || !r->upload->seek(offset))
        return CURL_SEEKFUNC_CANTSEEK;
    return CURL_SEEKFUNC_OK;
}

std::mutex g_limitsMutex;
// Only targets built later see a change here: the constructor takes a copy, and perform() reads
// that copy without the lock.
WebDavTarget::Limits g_limits;

// curl calls this regularly, also while no data flows, and a nonzero result aborts the transfer.
// That is how a cancel reaches a request already blocked inside curl_easy_perform().
int progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic_bool *>(user)->load() ? 1 : 0;
}

QString curlText(CURLcode code, const char *detail)
{
    QString words;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: words = QStringLiteral("找不到服务器"); break;
    case CURLE_COULDNT_CONNECT: words = QStringLiteral("无法连接服务器"); break;
    case CURLE_OPERATION_TIMEDOUT: words = QStringLiteral("服务器长时间没有回应"); break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR: words = QStringLiteral("服务器的 HTTPS 证书未通过校验"); break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: words = QStringLiteral("与服务器的连接中断"); break;
    case CURLE_ABORTED_BY_CALLBACK: words = QStringLiteral("已取消"); break;
    case CURLE_READ_ERROR: words = QStringLiteral("无法读取本地录音"); break;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR: words = QStringLiteral("用户名或密码错误"); break;
    default: words = QStringLiteral("网络错误"); break;
    }
    // The error buffer is more exact than the general text for the code, but curl may leave it
    // empty.
    const QString why = detail && *detail ? QString::fromUtf8(detail) : QString::fromUtf8(curl_easy_strerror(code));
    // Both texts go in with a single arg() call, so a "%1" or "%2" inside curl's own message is
    // not replaced in turn.
    return QStringLiteral("%1（%2）").arg(words, why.trimmed());
}

QString statusText(long status)
{
    QString words;
    switch (status) {
    case 401: words = QStringLiteral("用户名或密码错误"); break;
    case 403: words = QStringLiteral("服务器拒绝写入"); break;
    case 414: words = QStringLiteral("文件名太长，服务器不接受"); break;
    case 404:
    case 409: words = QStringLiteral("服务器上的收集文件夹不存在"); break;
    case 405: words = QStringLiteral("服务器不接受此操作"); break;
    case 413: words = QStringLiteral("服务器不接受这么大的文件"); break;
    case 423: words = QStringLiteral("服务器上的文件被锁定"); break;
    case 507: words = QStringLiteral("服务器空间不足"); break;
    // Codes without a case of their own are split by class: 502 reads as a server error, 418 as a
    // refused request. 507 has its own case and does not get here.
    default: words = status >= 500 ? QStringLiteral("服务器出错") : QStringLiteral("服务器拒绝了请求"); break;
    }
    return QStringLiteral("%1（HTTP %2）").arg(words).arg(status);
}

// An HTTP date ("Mon, 14 Dec 2026 09:31:07 GMT"); Qt reads it once its
// zone is written as an offset.
QDateTime httpDate(QString text)
{
    text = text.trimmed();
    // "09:31:07 GMT" loses its last four characters and becomes "09:31:07 +0000". Other text goes
    // to Qt unchanged, and what Qt cannot read comes back as an invalid date, which listFolder()
    // checks for.
    if (text.endsWith(QLatin1String(" GMT")))
        text = text.chopped(4) + QLatin1String(" +0000");
    return QDateTime::fromString(text, Qt::RFC2822Date);
}

// The -1 of perform() falls outside the range too, so its result can be passed in directly.
bool success(long status)
{
    return status >= 200 && status < 300;
}

} // namespace

WebDavTarget::Limits WebDavTarget::limits()
{
    std::lock_guard lock(g_limitsMutex);
    return g_limits;
}

void WebDavTarget::setLimits(const Limits &limits)
{
    std::lock_guard lock(g_limitsMutex);
    g_limits = limits;
}

WebDavTarget::WebDavTarget(const QUrl &base, const CollectionTarget &credentials, qint64 maxBytesPerSecond)
    : m_maxBytesPerSecond(maxBytesPerSecond), m_limits(limits())
{
    initCurlOnce();
    QUrl clean = base;
    // Credentials written into the URL are taken as credentials, and the URL
    // kept for requests has none, so no message can carry them.
    m_user = (credentials.user.isEmpty() ? clean.userName(QUrl::FullyDecoded) : credentials.user).toUtf8();
    m_password = (credentials.password.isEmpty() ? clean.password(QUrl::FullyDecoded) : credentials.password).toUtf8();
    m_netrc = QFile::encodeName(credentials.netrcPath);
    clean.setUserInfo(QString());
    // Paths are appended to the base as plain text; a query or fragment left in it would end up in
    // front of them.
    clean.setQuery(QString());
    clean.setFragment(QString());
    QByteArray path;
    // Segments are decoded and then encoded again, so "My%20Files" does not become "My%2520Files".
    // Empty parts drop out: "/dav//My Files" gives "/dav/My%20Files", and a bare host gives an
    // empty path. The slash added at the end is what url() builds on.
    for (const QString &segment : clean.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts))
        path += '/' + QUrl::toPercentEncoding(segment);
    clean.setPath(QString());
    m_base = clean.toEncoded(QUrl::RemovePath) + path + '/';
}

WebDavTarget::~WebDavTarget()
{
    // This copy does not linger in freed memory; the process holding it is
    // kept out of core dumps (Delivery::keepOutOfCoreDumps).
    m_password.fill('\0');
    if (m_curl)
        curl_easy_cleanup(m_curl);
}

// Each name is encoded by itself, so a "#", "?" or "/" in it stays part of the name:
// {"2026-12-14", "a b.mp3"} gives the base plus "2026-12-14/a%20b.mp3". An empty path is the base
// itself, which already ends in a slash.
QByteArray WebDavTarget::url(const QStringList &path, bool folder) const
{
    QByteArray u = m_base;
    for (int i = 0; i < path.size(); ++i) {
        if (i)
            u += '/';
        u += QUrl::toPercentEncoding(path[i]);
    }
    if (folder && !path.isEmpty())
        u += '/';
    return u;
}

// Returns the status even when it is not a success, with *error already filled; a caller that
// expects such a status clears or replaces the text. m_failure is set only for failures that
// trying again will not mend.
long WebDavTarget::perform(Request &r, QString *error)
{
    if (!m_curl)
        m_curl = curl_easy_init();
    if (!m_curl) {
        *error = QStringLiteral("网络库无法初始化");
        return -1;
    }
    // One handle for every request keeps the connection open between them.
    CURL *c = m_curl;
    // The reset drops the options of the request before, such as upload mode or a custom method,
    // but keeps open connections. It also drops the pointers to the earlier request's Request,
    // header list and error buffer, which are gone by now.
    curl_easy_reset(c);
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, r.url.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as a 3xx status and so as a failure; neither the recording nor the
    // login follows it to another address.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    // Every transfer ends: a stalled or trickling server is given up on, and
    // so is one that keeps sending just fast enough, once the size at the
    // slowest working rate (or at the station's own cap, when lower) is due.
    qint64 rate = m_limits.minBytesPerSecond;
    // A cap on the station's own speed must not make its uploads overdue, so the assumed rate is
    // at most half the cap. A cap of 20000 bytes per second lowers the default 16384 to 10000.
    if (m_maxBytesPerSecond > 0)
        rate = std::min(rate, std::max<qint64>(m_maxBytesPerSecond / 2, 1));
    // With the default limits a file of 7340032 bytes gets 60 s plus 448 s. A request with size 0
    // gets the fixed allowance alone.
    qint64 totalMs = qint64(m_limits.baseSeconds) * 1000 + r.size * 1000 / std::max<qint64>(rate, 1);
    // The caller's bound can shorten the time but never lengthen it.
    if (m_bounds.timeoutMs > 0)
        totalMs = std::min(totalMs, m_bounds.timeoutMs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(std::min<qint64>(totalMs, LONG_MAX)));
    qint64 floor = m_limits.lowSpeedBytesPerSecond;
    // The stall floor follows the cap as well: at 2000 bytes per second it drops from 1024 to 500.
    // The minimum of 1 matters because curl takes a limit of 0 as no stall check.
    if (m_maxBytesPerSecond > 0)
        floor = std::min(floor, std::max<qint64>(m_maxBytesPerSecond / 4, 1));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, long(floor));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(m_limits.lowSpeedSeconds));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "oral-exam-recorder");
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &m_cancelled);
    // A known user name wins over the netrc file. With neither, the request goes out without a
    // login.
    if (!m_user.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, m_user.constData());
        curl_easy_setopt(c, CURLOPT_PASSWORD, m_password.constData());
    } else if (!m_netrc.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_NETRC, long(CURL_NETRC_REQUIRED));
        curl_easy_setopt(c, CURLOPT_NETRC_FILE, m_netrc.constData());
    }
    // Basic at once: asking the server first would double every request.
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));

    // curl does not copy the header list, so it has to live until curl_easy_perform() is done.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const QByteArray &h : r.headers)
        headers.reset(curl_slist_append(headers.release(), h.constData()));
    if (r.upload) {
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
        curl_easy_setopt(c, CURLOPT_READDATA, &r);
        curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, seekBody);
        curl_easy_setopt(c, CURLOPT_SEEKDATA, &r);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(r.upload->size()));
        if (m_maxBytesPerSecond > 0)
            curl_easy_setopt(c, CURLOPT_MAX_SEND_SPEED_LARGE, curl_off_t(m_maxBytesPerSecond));
        // The server answers 401 before 7 MB have gone out for nothing.
        headers.reset(curl_slist_append(headers.release(), "Expect: 100-continue"));
    } else if (!r.body.isEmpty()) {
        // curl keeps a pointer to this body instead of a copy. The option also selects POST, which
        // the custom method below replaces with the real name.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.constData());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(r.body.size()));
    }
    // PUT needs nothing here because CURLOPT_UPLOAD already implies it. For the others the custom
    // request changes just the method word that is sent.
    if (qstrcmp(r.method, "GET") == 0)
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    else if (qstrcmp(r.method, "PUT") != 0)
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method);
    if (headers)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);

    const CURLcode code = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // A transfer cut by our own limit still has a valid status, so it goes on as an answer. Every
    // other curl error ends here with -1.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && r.overLimit)) {
        *error = curlText(code, detail);
        if (code == CURLE_LOGIN_DENIED || code == CURLE_AUTH_ERROR)
            m_failure = Failure::NeedsPerson;
        return -1;
    }
    if (!success(status)) {
        *error = statusText(status);
        if (status == 401 || status == 403)
            m_failure = Failure::NeedsPerson;
        else if (status == 414)
            m_failure = Failure::Permanent;
    }
    return status;
}

// MKCOL makes one level at a time and needs the parent to exist, so {"a", "b"} asks for "a/" and
// then "a/b/". Go by the return value: after a 405 *error still holds that status's text although
// the result is true.
bool WebDavTarget::makeFolders(const QStringList &folder, QString *error)
{
    for (int i = 1; i <= folder.size(); ++i) {
        Request r;
        r.method = "MKCOL";
        r.url = url(folder.mid(0, i), true);
        QByteArray ignored;
        r.response = &ignored;
        const long status = perform(r, error);
        // 405: it exists already.
        if (status < 0 || (!success(status) && status != 405))
            return false;
    }
    return true;
}

bool WebDavTarget::upload(const QString &localFile, const QStringList &path, QString *error)
{
    qint64 size = 0;
    // A QFile opened on a descriptor does not close it, so fd is declared first and outlives file.
    Fd fd = Delivery::openRegular(AT_FDCWD, localFile, &size);
    QFile file;
    if (!fd.valid() || !file.open(fd.get(), QIODevice::ReadOnly)) {
        *error = QStringLiteral("无法读取本地录音：") + Delivery::systemErrorText(errno);
        return false;
    }
    Request r;
    r.method = "PUT";
    r.url = url(path);
    r.upload = &file;
    // Without the size a long recording would get only the fixed allowance and be cut off.
    r.size = size;
    QByteArray ignored;
    r.response = &ignored;
    return success(perform(r, error));
}

// With "Overwrite: F" the server itself refuses to replace a file and answers 412, so no separate
// look beforehand is needed, which another station could overtake. *existed tells that case from
// other failures.
bool WebDavTarget::rename(const QStringList &from, const QStringList &to, bool replace, bool *existed,
                          QString *error)
{
    *existed = false;
    Request r;
    r.method = "MOVE";
    r.url = url(from);
    r.headers = {"Destination: " + url(to), replace ? QByteArray("Overwrite: T") : QByteArray("Overwrite: F")};
    QByteArray ignored;
    r.response = &ignored;
    const long status = perform(r, error);
    if (status == 412) {
        *existed = true;
        *error = QStringLiteral("服务器上已有同名文件");
    }
    return success(status);
}

// True means the question was answered, including "there is no such file"; false means it stays
// open. After a 404 *sha256 and *size are left untouched, so *exists must be checked first.
bool WebDavTarget::digest(const QStringList &path, qint64 expectedSize, QByteArray *sha256, qint64 *size,
                          bool *exists, QString *error, const Copy &copy)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    Request r;
    r.url = url(path);
    r.hash = &hash;
    r.copy = &copy;
    // One byte more than expected is enough to show a wrong size: for 1000 expected bytes the
    // limit is 1001, and a file of 5000 is reported as 1001 without being read to its end.
    r.limit = expectedSize >= 0 ? expectedSize + 1 : -1;
    if (m_bounds.maxBytes >= 0)
        r.limit = r.limit < 0 ? m_bounds.maxBytes + 1 : std::min(r.limit, m_bounds.maxBytes + 1);
    // The limit also serves as the expected size for the time bound; an unbounded read (-1) counts
    // as 0 and gets just the fixed allowance.
    r.size = std::max<qint64>(r.limit, 0);
    const long status = perform(r, error);
    if (r.overLimit) {
        // Longer than it may be: what was read tells the size is wrong.
        error->clear();
        *exists = true;
        *sha256 = hash.result();
        *size = r.received;
        return true;
    }
    if (status == 404) {
        error->clear();
        *exists = false;
        return true;
    }
    if (!success(status))
        return false;
    *exists = true;
    *sha256 = hash.result();
    *size = r.received;
    return true;
}

// The body is appended to *data, which is not cleared here, and the page of an error answer lands
// there too. Use it only after a true result.
bool WebDavTarget::read(const QStringList &path, QByteArray *data, QString *error)
{
    Request r;
    r.url = url(path);
    r.response = data;
    const qint64 bound = m_bounds.maxBytes >= 0 ? std::min(m_bounds.maxBytes, Delivery::kMaxManifestBytes)
                                                : Delivery::kMaxManifestBytes;
    r.limit = bound + 1;
    r.size = r.limit;
    const long status = perform(r, error);
    // Both tests are needed: with a bound of 100 the limit is 101, so a file of 101 bytes arrives
    // whole without setting overLimit.
    if (r.overLimit || r.received > bound) {
        *error = QStringLiteral("服务器上的文件比预期的大");
        return false;
    }
    if (status == 404)
        *error = QStringLiteral("服务器上没有这个文件（HTTP 404）");
    return success(status);
}

// The counter and the times start afresh with each listing, while *files is only appended to and
// its earlier entries count towards maxFiles.
bool WebDavTarget::list(QList<QStringList> *files, QString *error)
{
    m_listRequests = 0;
    m_listedTimes.clear();
    return listFolder({}, files, 0, error);
}

// Asks for one level and descends into each folder found, so every folder costs one request. On
// false *files may already hold part of the tree.
bool WebDavTarget::listFolder(const QStringList &folder, QList<QStringList> *files, int depth, QString *error)
{
    // Deeper folders are left out without an error. The base has depth 0, so a maxDepth of 2 still
    // reads folders two levels down.
    if (depth > m_bounds.maxDepth)
        return true; // deeper than any layout we write
    // Unlike the depth, too many folders fail the listing, since a partial list would look
    // complete. The count is checked before sending: with a maximum of 100 the 101st request is
    // not made.
    if (m_bounds.maxRequests > 0 && ++m_listRequests > m_bounds.maxRequests) {
        *error = QStringLiteral("服务器上的文件夹多得不像收集文件夹（已问过 %1 个）").arg(m_bounds.maxRequests);
        return false;
    }
    Request r;
    r.method = "PROPFIND";
    r.url = url(folder, true);
    r.headers = {"Depth: 1", "Content-Type: application/xml"};
    r.body =
        "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><resourcetype/><getlastmodified/></prop></propfind>";
    QByteArray answer;
    r.response = &answer;
    // A listing can far exceed the default 64 KB.
    r.limit = 16 * 1024 * 1024;
    if (!success(perform(r, error)))
        return false;
    if (r.overLimit) {
        *error = QStringLiteral("服务器的文件列表太长");
        return false;
    }

    // Each response names an entry by its path; the folder itself comes first.
    const QByteArray self = QUrl::fromEncoded(r.url).path(QUrl::FullyEncoded).toUtf8();
    QXmlStreamReader xml(answer);
    QByteArray href;
    bool collection = false;
    QDateTime modified;
    struct Entry
    {
        QString name;
        bool folder;
        QDateTime modified;
    };
    QList<Entry> entries;
    while (!xml.atEnd()) {
        xml.readNext();
        // Servers choose their own prefixes, such as "D:" or "d:", so elements are matched by
        // namespace and local name.
        if (xml.isStartElement() && xml.namespaceUri() == QLatin1String("DAV:")) {
            if (xml.name() == QLatin1String("response")) {
                href.clear();
                collection = false;
                modified = {};
            } else if (xml.name() == QLatin1String("href")) {
                href = xml.readElementText().trimmed().toUtf8();
            } else if (xml.name() == QLatin1String("collection")) {
                collection = true;
            } else if (xml.name() == QLatin1String("getlastmodified")) {
                modified = httpDate(xml.readElementText());
            }
        } else if (xml.isEndElement() && xml.name() == QLatin1String("response") &&
                   xml.namespaceUri() == QLatin1String("DAV:")) {
            // An href may be a full URL or just a path; taking the path makes both comparable with
            // self. The folder's own entry may lack the final slash, and if it were kept the walk
            // would descend into the same folder again.
            QByteArray p = QUrl::fromEncoded(href).path(QUrl::FullyEncoded).toUtf8();
            if (p == self || p + '/' == self)
                continue;
            while (p.endsWith('/'))
                p.chop(1);
            // Decoding comes after the cut at the last slash, so an encoded slash within a name is
            // not taken for a separator. Only this last segment is used: "/dav/2026-12-14/" gives
            // "2026-12-14", and whatever path the server names, the walk stays below the folder it
            // asked for.
            const QString name = QUrl::fromPercentEncoding(p.mid(p.lastIndexOf('/') + 1));
            if (!name.isEmpty() && !name.startsWith(QLatin1Char('.')))
                entries.append({name, collection, modified});
        }
    }
    // Checked before any entry is used, so a broken answer adds no files from this folder.
    if (xml.hasError()) {
        *error = QStringLiteral("服务器的文件列表无法读取");
        return false;
    }
    for (const auto &[name, isFolder, time] : entries) {
        QStringList path = folder;
        path.append(name);
        if (isFolder) {
            if (!listFolder(path, files, depth + 1, error))
                return false;
        } else {
            if (m_bounds.maxFiles > 0 && files->size() >= m_bounds.maxFiles) {
                *error = QStringLiteral("服务器上的文件多得不像收集文件夹（超过 %1 个）").arg(m_bounds.maxFiles);
                return false;
            }
            files->append(path);
            // Keys are the joined path, such as "2026-12-14/a.mp3". A file whose date is missing
            // or unreadable is listed but has no time here.
            if (time.isValid())
                m_listedTimes.insert(path.join(QLatin1Char('/')), time);
        }
    }
    return true;
}

// Best effort: the caller learns nothing of the outcome directly, though a 401 or 403 still sets
// m_failure through perform().
void WebDavTarget::remove(const QStringList &path)
{
    Request r;
    r.method = "DELETE";
    r.url = url(path);
    QByteArray ignored;
    r.response = &ignored;
    QString error;
    perform(r, &error);
}
