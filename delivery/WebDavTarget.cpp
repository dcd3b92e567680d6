#include "delivery/WebDavTarget.h"

#include <QCryptographicHash>
#include <QFile>
#include <QXmlStreamReader>

#include <curl/curl.h>
#include <memory>
#include <mutex>

struct WebDavTarget::Request
{
    const char *method = "GET";
    QList<QByteArray> headers;
    QByteArray body;              // a request body held in memory (PROPFIND)
    QFile *upload = nullptr;      // or a file to send (PUT)
    QCryptographicHash *hash = nullptr; // the response body goes into the hash
    QByteArray *response = nullptr;     // or into memory
    qint64 received = 0;
    qint64 limit = -1;      // the body stops being taken past this many bytes
    bool overLimit = false;
    QByteArray url;
};

namespace {

struct SlistDeleter
{
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t writeBody(char *data, size_t size, size_t count, void *user)
{
    auto *r = static_cast<WebDavTarget::Request *>(user);
    const size_t n = size * count;
    if (r->limit >= 0 && r->received + qint64(n) > r->limit) {
        r->received += qint64(n);
        r->overLimit = true;
        return 0;
    }
    if (r->hash)
        r->hash->addData(QByteArrayView(data, qsizetype(n)));
    else if (r->response) {
        // Manifests and folder listings are small; a larger answer is no
        // answer we asked for.
        if (r->response->size() + qsizetype(n) > 64 * 1024 * 1024)
            return 0;
        r->response->append(data, qsizetype(n));
    }
    r->received += qint64(n);
    return n;
}

size_t readBody(char *buffer, size_t size, size_t count, void *user)
{
    auto *r = static_cast<WebDavTarget::Request *>(user);
    const qint64 n = r->upload->read(buffer, qint64(size * count));
    return n < 0 ? CURL_READFUNC_ABORT : size_t(n);
}

int seekBody(void *user, curl_off_t offset, int origin)
{
    auto *r = static_cast<WebDavTarget::Request *>(user);
    if (origin != SEEK_SET || !r->upload->seek(offset))
        return CURL_SEEKFUNC_CANTSEEK;
    return CURL_SEEKFUNC_OK;
}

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
    const QString why = detail && *detail ? QString::fromUtf8(detail) : QString::fromUtf8(curl_easy_strerror(code));
    return QStringLiteral("%1（%2）").arg(words, why.trimmed());
}

QString statusText(long status)
{
    QString words;
    switch (status) {
    case 401: words = QStringLiteral("用户名或密码错误"); break;
    case 403: words = QStringLiteral("服务器拒绝写入"); break;
    case 404:
    case 409: words = QStringLiteral("服务器上的收集文件夹不存在"); break;
    case 405: words = QStringLiteral("服务器不接受此操作"); break;
    case 413: words = QStringLiteral("服务器不接受这么大的文件"); break;
    case 423: words = QStringLiteral("服务器上的文件被锁定"); break;
    case 507: words = QStringLiteral("服务器空间不足"); break;
    default: words = status >= 500 ? QStringLiteral("服务器出错") : QStringLiteral("服务器拒绝了请求"); break;
    }
    return QStringLiteral("%1（HTTP %2）").arg(words).arg(status);
}

bool success(long status)
{
    return status >= 200 && status < 300;
}

} // namespace

WebDavTarget::WebDavTarget(const QUrl &base, const CollectionTarget &credentials, qint64 maxBytesPerSecond)
    : m_maxBytesPerSecond(maxBytesPerSecond)
{
    initCurlOnce();
    QUrl clean = base;
    // Credentials written into the URL are taken as credentials, and the URL
    // kept for requests has none, so no message can carry them.
    m_user = (credentials.user.isEmpty() ? clean.userName(QUrl::FullyDecoded) : credentials.user).toUtf8();
    m_password = (credentials.password.isEmpty() ? clean.password(QUrl::FullyDecoded) : credentials.password).toUtf8();
    m_netrc = QFile::encodeName(credentials.netrcPath);
    clean.setUserInfo(QString());
    clean.setQuery(QString());
    clean.setFragment(QString());
    QByteArray path;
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
    curl_easy_reset(c);
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, r.url.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 15L);
    // A stalled share fails after a minute instead of hanging for ever.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    // A trickle above the low-speed limit would still never end.
    if (m_bounds.timeoutMs > 0)
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(m_bounds.timeoutMs));
    curl_easy_setopt(c, CURLOPT_USERAGENT, "oral-exam-recorder");
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &m_cancelled);
    if (!m_user.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, m_user.constData());
        curl_easy_setopt(c, CURLOPT_PASSWORD, m_password.constData());
    } else if (!m_netrc.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_NETRC, long(CURL_NETRC_REQUIRED));
        curl_easy_setopt(c, CURLOPT_NETRC_FILE, m_netrc.constData());
    }
    // Basic at once: asking the server first would double every request.
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));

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
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.constData());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(r.body.size()));
    }
    if (qstrcmp(r.method, "GET") == 0)
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    else if (qstrcmp(r.method, "PUT") != 0)
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method);
    if (headers)
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);

    const CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        *error = curlText(code, detail);
        return -1;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (!success(status))
        *error = statusText(status);
    return status;
}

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
    QFile file(localFile);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("无法读取本地录音：%1").arg(file.errorString());
        return false;
    }
    Request r;
    r.method = "PUT";
    r.url = url(path);
    r.upload = &file;
    QByteArray ignored;
    r.response = &ignored;
    return success(perform(r, error));
}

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

bool WebDavTarget::digest(const QStringList &path, QByteArray *sha256, qint64 *size, bool *exists, QString *error)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    Request r;
    r.url = url(path);
    r.hash = &hash;
    r.limit = m_bounds.maxBytes;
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

bool WebDavTarget::read(const QStringList &path, QByteArray *data, QString *error)
{
    Request r;
    r.url = url(path);
    r.response = data;
    r.limit = m_bounds.maxBytes;
    const bool ok = success(perform(r, error));
    if (r.overLimit) {
        *error = QStringLiteral("服务器上的文件比预期的大");
        return false;
    }
    return ok;
}

bool WebDavTarget::list(QList<QStringList> *files, QString *error)
{
    m_listRequests = 0;
    return listFolder({}, files, 0, error);
}

bool WebDavTarget::listFolder(const QStringList &folder, QList<QStringList> *files, int depth, QString *error)
{
    if (depth > m_bounds.maxDepth)
        return true; // deeper than any layout we write
    if (m_bounds.maxRequests > 0 && ++m_listRequests > m_bounds.maxRequests) {
        *error = QStringLiteral("服务器上的文件夹多得不像收集文件夹（已问过 %1 个）").arg(m_bounds.maxRequests);
        return false;
    }
    Request r;
    r.method = "PROPFIND";
    r.url = url(folder, true);
    r.headers = {"Depth: 1", "Content-Type: application/xml"};
    r.body = "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><resourcetype/></prop></propfind>";
    QByteArray answer;
    r.response = &answer;
    if (!success(perform(r, error)))
        return false;

    // Each response names an entry by its path; the folder itself comes first.
    const QByteArray self = QUrl::fromEncoded(r.url).path(QUrl::FullyEncoded).toUtf8();
    QXmlStreamReader xml(answer);
    QByteArray href;
    bool collection = false;
    QList<QPair<QString, bool>> entries;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.namespaceUri() == QLatin1String("DAV:")) {
            if (xml.name() == QLatin1String("response")) {
                href.clear();
                collection = false;
            } else if (xml.name() == QLatin1String("href")) {
                href = xml.readElementText().trimmed().toUtf8();
            } else if (xml.name() == QLatin1String("collection")) {
                collection = true;
            }
        } else if (xml.isEndElement() && xml.name() == QLatin1String("response") &&
                   xml.namespaceUri() == QLatin1String("DAV:")) {
            QByteArray p = QUrl::fromEncoded(href).path(QUrl::FullyEncoded).toUtf8();
            if (p == self || p + '/' == self)
                continue;
            while (p.endsWith('/'))
                p.chop(1);
            const QString name = QUrl::fromPercentEncoding(p.mid(p.lastIndexOf('/') + 1));
            if (!name.isEmpty() && !name.startsWith(QLatin1Char('.')))
                entries.append({name, collection});
        }
    }
    if (xml.hasError()) {
        *error = QStringLiteral("服务器的文件列表无法读取");
        return false;
    }
    for (const auto &[name, isFolder] : entries) {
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
        }
    }
    return true;
}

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
