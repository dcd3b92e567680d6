#include "room/MqttClient.h"

#include "room/RoomSettings.h"

#include <QDateTime>
#include <QDebug>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Room {

namespace {

// While a connection is being made (TCP, TLS handshake, CONNACK) the loop
// runs on a short timer: libmosquitto keeps the handshake's wishes to itself,
// and the phase is bounded by the no-answer deadline.
constexpr int kLoopTimeoutMs = 50;
// Connected, the thread wakes at least this often for the keep-alive; well
// inside the 5-s keep-alive, so a ping is never late by more than this.
constexpr int kMiscIntervalMs = 1000;
// A wake for a message does the keep-alive's work too when it is due within
// this: while messages flow (five levels a second) the keep-alive never
// wakes the thread by itself.
constexpr int kMiscEarlyMs = 600;
constexpr int kMaxBackoffMs = 5000;
// A transient message waits behind an unacknowledged state no longer than
// this: a broker that stopped reading must not collect them.
constexpr qint64 kTransientBehindMs = 2000;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

QString errnoText(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

ClientOptions connectionOptions(const RoomSettings &settings)
{
    ClientOptions o;
    o.host = settings.host;
    o.port = settings.port;
    o.tls = settings.tls;
    o.caFile = settings.caFile;
    o.user = settings.user;
    o.password = settings.password;
    return o;
}

void MqttClient::MosquittoDeleter::operator()(mosquitto *m) const
{
    mosquitto_destroy(m);
}

MqttClient::WakeFd::WakeFd() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

MqttClient::WakeFd::~WakeFd()
{
    if (fd >= 0)
        ::close(fd);
}

MqttClient::MqttClient(ClientOptions options, QObject *parent) : QObject(parent), m_options(std::move(options))
{
    initLibrary();
    qRegisterMetaType<Room::MqttClient::Link>();
    const QByteArray id = m_options.clientId.toUtf8();
    m_handle.reset(mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, this));
    if (!m_handle)
        return;
    mosquitto *m = m_handle.get();
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_threaded_set(m, true);
    mosquitto_connect_callback_set(m, &MqttClient::onConnect);
    mosquitto_disconnect_callback_set(m, &MqttClient::onDisconnect);
    mosquitto_publish_callback_set(m, &MqttClient::onPublish);
    mosquitto_message_callback_set(m, &MqttClient::onMessage);
    if (!m_options.user.isEmpty())
        mosquitto_username_pw_set(m, m_options.user.toUtf8().constData(),
                                  m_options.password.isEmpty() ? nullptr : m_options.password.toUtf8().constData());
    if (m_options.tls) {
        const QByteArray ca = m_options.caFile.toLocal8Bit();
        mosquitto_tls_set(m, ca.isEmpty() ? nullptr : ca.constData(), ca.isEmpty() ? "/etc/ssl/certs" : nullptr,
                          nullptr, nullptr, nullptr);
        mosquitto_tls_opts_set(m, 1, nullptr, nullptr);
    }
    if (!m_options.presenceTopic.isEmpty())
        mosquitto_will_set(m, m_options.presenceTopic.toUtf8().constData(), int(m_options.offlinePayload.size()),
                           m_options.offlinePayload.constData(), 1, true);
}

MqttClient::~MqttClient()
{
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    ring(true);
    if (m_thread.joinable())
        m_thread.join();
}

void MqttClient::start()
{
    if (!m_handle || m_thread.joinable())
        return;
    m_thread = std::thread([this] { run(); });
}

void MqttClient::publishLatest(const QString &topic, const QByteArray &payload)
{
    publishLatest(topic, Payload([payload] { return payload; }));
}

void MqttClient::publishLatest(const QString &topic, Payload payload)
{
    {
        std::lock_guard lock(m_mutex);
        m_latest.insert(topic, std::move(payload));
    }
    ring();
}

void MqttClient::publishTransient(const QString &topic, const QByteArray &payload)
{
    publishTransient(topic, Payload([payload] { return payload; }));
}

void MqttClient::publishTransient(const QString &topic, Payload payload)
{
    if (m_link.load() != Link::Connected) {
        ++m_droppedTransient;
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        if (m_transient.contains(topic))
            ++m_droppedTransient;
        m_transient.insert(topic, std::move(payload));
    }
    ring();
}

MqttClient::Batch::Batch(MqttClient &client) : m_client(client)
{
    ++m_client.m_batches;
}

MqttClient::Batch::~Batch()
{
    if (--m_client.m_batches == 0 && m_client.m_ringDeferred.exchange(false))
        m_client.ring();
}

void MqttClient::ring(bool always)
{
    if (!always && m_batches.load() > 0) {
        m_ringDeferred.store(true);
        // A batch that ended meanwhile may have missed the mark: ring here.
        if (m_batches.load() > 0 || !m_ringDeferred.exchange(false))
            return;
    }
    // One ring per turn of the network thread: a state and a level handed
    // over together wake it once.
    if (m_rung.exchange(true) && !always)
        return;
    const quint64 one = 1;
    // A full counter still wakes the thread; nothing to do on failure.
    [[maybe_unused]] const ssize_t written = ::write(m_wakeFd.fd, &one, sizeof one);
}

bool MqttClient::stopping()
{
    std::lock_guard lock(m_mutex);
    return m_stop;
}

void MqttClient::waitForWake(int timeoutMs)
{
    pollfd fd{m_wakeFd.fd, POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) > 0) {
        quint64 count = 0;
        [[maybe_unused]] const ssize_t got = ::read(m_wakeFd.fd, &count, sizeof count);
    }
}

int MqttClient::serviceConnected()
{
    mosquitto *m = m_handle.get();
    const int socket = mosquitto_socket(m);
    if (socket < 0)
        return MOSQ_ERR_NO_CONN;
    const int untilMisc = int(std::clamp<qint64>(m_nextMiscMs - nowMs(), 0, kMiscIntervalMs));
    pollfd fds[2] = {{socket, short(POLLIN | (mosquitto_want_write(m) ? POLLOUT : 0)), 0}, {m_wakeFd.fd, POLLIN, 0}};
    if (::poll(fds, 2, untilMisc) < 0 && errno != EINTR)
        return MOSQ_ERR_ERRNO;
    // Cleared before the pending messages are taken: one handed over after
    // this rings again.
    m_rung.store(false);
    if (fds[1].revents & POLLIN) {
        quint64 count = 0;
        [[maybe_unused]] const ssize_t got = ::read(m_wakeFd.fd, &count, sizeof count);
    }
    int rc = MOSQ_ERR_SUCCESS;
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP))
        rc = mosquitto_loop_read(m, 1);
    if (rc != MOSQ_ERR_SUCCESS)
        return rc;
    flushPending();
    // What was just handed over goes out now rather than after another poll.
    if (mosquitto_want_write(m))
        rc = mosquitto_loop_write(m, 1);
    if (rc == MOSQ_ERR_SUCCESS && nowMs() >= m_nextMiscMs - kMiscEarlyMs) {
        m_nextMiscMs = nowMs() + kMiscIntervalMs;
        rc = mosquitto_loop_misc(m);
    }
    return rc;
}

QString MqttClient::describe(Link link, const QString &detail)
{
    const QString suffix = detail.isEmpty() ? QString() : QStringLiteral("（%1）").arg(detail);
    switch (link) {
    case Link::Connecting:
        return QStringLiteral("正在连接考场服务器…");
    case Link::Connected:
        return QStringLiteral("已连接考场服务器");
    case Link::Refused:
        return QStringLiteral("考场服务器拒绝登录：用户名或密码错误，或没有权限") + suffix +
               QStringLiteral("，正在重试");
    case Link::BadCertificate:
        return QStringLiteral("考场服务器的证书不受信任") + suffix + QStringLiteral("，正在重试");
    case Link::Unreachable:
        return QStringLiteral("无法连接考场服务器") + suffix + QStringLiteral("，正在重试");
    case Link::NoAnswer:
        return QStringLiteral("考场服务器没有响应，正在重试");
    case Link::Lost:
        return QStringLiteral("与考场服务器的连接中断") + suffix + QStringLiteral("，正在重试");
    }
    return QString();
}

void MqttClient::setLink(Link link, const QString &detail)
{
    if (m_link.exchange(link) == link && link == Link::Connecting)
        return;
    emit linkChanged(link, detail);
}

void MqttClient::backOff()
{
    m_backoffMs = m_backoffMs == 0 ? 1000 : std::min(m_backoffMs * 2, kMaxBackoffMs);
}

bool MqttClient::openConnection(bool first)
{
    mosquitto *m = m_handle.get();
    m_failedThisAttempt = false;
    m_connected = false;
    m_inFlightMid = 0;
    setLink(Link::Connecting);
    errno = 0;
    const int rc = first ? mosquitto_connect_async(m, m_options.host.toUtf8().constData(), m_options.port,
                                                   m_options.keepAliveSeconds)
                         : mosquitto_reconnect_async(m);
    m_attemptStartedMs = nowMs();
    if (rc == MOSQ_ERR_SUCCESS)
        return true;
    if (rc == MOSQ_ERR_ERRNO)
        setLink(Link::Unreachable, errnoText(errno));
    else if (rc == MOSQ_ERR_TLS)
        setLink(Link::BadCertificate, QString::fromUtf8(mosquitto_strerror(rc)));
    else
        setLink(Link::Unreachable, QString::fromUtf8(mosquitto_strerror(rc)));
    return false;
}

void MqttClient::run()
{
    // A message handed over must not push the thread that handed it over
    // (the window's) off the CPU: this thread waits its turn when woken.
    sched_param batch{};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
    pthread_setname_np(pthread_self(), kThreadName);
    bool first = true;
    for (;;) {
        if (!m_socketOpen && m_backoffMs > 0) {
            // A message handed over meanwhile rings too; only stop ends the wait early.
            const qint64 until = nowMs() + m_backoffMs;
            for (qint64 left = m_backoffMs; left > 0 && !stopping(); left = until - nowMs())
                waitForWake(int(left));
        }
        if (stopping())
            break;
        if (!m_socketOpen) {
            const bool opened = openConnection(first);
            // A failed first connect has set up the host; later attempts reconnect.
            first = false;
            m_socketOpen = opened;
            if (!opened)
                backOff();
            continue;
        }
        int rc = MOSQ_ERR_SUCCESS;
        if (m_connected) {
            rc = serviceConnected();
        } else {
            rc = mosquitto_loop(m_handle.get(), kLoopTimeoutMs, 1);
            if (rc == MOSQ_ERR_SUCCESS && m_connected)
                flushPending();
        }
        const bool noAnswer = rc == MOSQ_ERR_SUCCESS && !m_connected &&
                              nowMs() - m_attemptStartedMs > qint64(m_options.keepAliveSeconds) * 1500;
        if (rc == MOSQ_ERR_SUCCESS && !noAnswer)
            continue;
        // The link is gone, or never came: close what is left and try again.
        const bool wasConnected = m_connected;
        mosquitto_disconnect(m_handle.get());
        mosquitto_loop(m_handle.get(), 0, 1);
        m_socketOpen = false;
        m_connected = false;
        // libmosquitto's own keep-alive may close a connection that never got
        // its answer before our deadline does: that is still no answer.
        const bool waitedOut = !wasConnected && rc != MOSQ_ERR_TLS && rc != MOSQ_ERR_ERRNO &&
                               nowMs() - m_attemptStartedMs >= qint64(m_options.keepAliveSeconds) * 1000 - 100;
        if (!m_failedThisAttempt) {
            if (noAnswer || waitedOut || rc == MOSQ_ERR_KEEPALIVE)
                setLink(wasConnected ? Link::Lost : Link::NoAnswer);
            else if (rc == MOSQ_ERR_TLS)
                setLink(Link::BadCertificate, QString::fromUtf8(mosquitto_strerror(rc)));
            else if (rc == MOSQ_ERR_ERRNO)
                setLink(wasConnected ? Link::Lost : Link::Unreachable, errnoText(errno));
            else
                setLink(wasConnected ? Link::Lost : Link::Unreachable, QString::fromUtf8(mosquitto_strerror(rc)));
        }
        if (wasConnected)
            m_backoffMs = 0;
        backOff();
    }
    if (m_connected)
        sayGoodbye();
}

void MqttClient::flushPending()
{
    mosquitto *m = m_handle.get();
    QHash<QString, Payload> transient;
    QString topic;
    Payload make;
    {
        std::lock_guard lock(m_mutex);
        transient.swap(m_transient);
        if (m_inFlightMid == 0 && !m_latest.isEmpty()) {
            topic = m_latest.begin().key();
            make = std::move(m_latest.begin().value());
            m_latest.erase(m_latest.begin());
        }
    }
    if (!topic.isEmpty()) {
        const QByteArray payload = make();
        int mid = 0;
        if (mosquitto_publish(m, &mid, topic.toUtf8().constData(), int(payload.size()), payload.constData(), 1, true) ==
            MOSQ_ERR_SUCCESS) {
            m_inFlightMid = mid;
            m_inFlightSinceMs = nowMs();
            ++m_sentLatest;
        } else {
            // Kept for the next turn unless a newer one came meanwhile.
            std::lock_guard lock(m_mutex);
            if (!m_latest.contains(topic))
                m_latest.insert(topic, Payload([payload] { return payload; }));
        }
    }
    const bool behind = m_inFlightMid != 0 && nowMs() - m_inFlightSinceMs > kTransientBehindMs;
    for (auto it = transient.cbegin(); it != transient.cend(); ++it) {
        if (behind) {
            ++m_droppedTransient;
            continue;
        }
        const QByteArray payload = it.value()();
        if (mosquitto_publish(m, nullptr, it.key().toUtf8().constData(), int(payload.size()), payload.constData(), 0,
                              false) != MOSQ_ERR_SUCCESS)
            ++m_droppedTransient;
        else
            ++m_sentTransient;
    }
}

void MqttClient::sayGoodbye()
{
    mosquitto *m = m_handle.get();
    if (!m_options.presenceTopic.isEmpty())
        mosquitto_publish(m, nullptr, m_options.presenceTopic.toUtf8().constData(),
                          int(m_options.offlinePayload.size()), m_options.offlinePayload.constData(), 0, true);
    mosquitto_disconnect(m);
    // The DISCONNECT goes after the goodbye; bounded, the program is ending.
    const qint64 until = nowMs() + 1000;
    while (nowMs() < until && mosquitto_loop(m, kLoopTimeoutMs, 1) == MOSQ_ERR_SUCCESS) {
    }
}

void MqttClient::onConnect(mosquitto *m, void *self, int rc)
{
    auto *client = static_cast<MqttClient *>(self);
    if (rc != 0) {
        client->m_failedThisAttempt = true;
        client->setLink(Link::Refused, QString::fromUtf8(mosquitto_connack_string(rc)));
        return;
    }
    client->m_connected = true;
    client->m_backoffMs = 0;
    const ClientOptions &o = client->m_options;
    if (!o.presenceTopic.isEmpty())
        mosquitto_publish(m, nullptr, o.presenceTopic.toUtf8().constData(), int(o.onlinePayload.size()),
                          o.onlinePayload.constData(), 1, true);
    for (const QString &pattern : o.subscriptions)
        mosquitto_subscribe(m, nullptr, pattern.toUtf8().constData(), 1);
    client->setLink(Link::Connected);
}

void MqttClient::onDisconnect(mosquitto *, void *, int)
{
    // The loop's result says the same, and run() acts on it there.
}

void MqttClient::onPublish(mosquitto *, void *self, int mid)
{
    auto *client = static_cast<MqttClient *>(self);
    if (mid == client->m_inFlightMid)
        client->m_inFlightMid = 0;
}

void MqttClient::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *client = static_cast<MqttClient *>(self);
    Received r{QString::fromUtf8(message->topic),
               QByteArray(static_cast<const char *>(message->payload), message->payloadlen), message->retain};
    bool first = false;
    {
        std::lock_guard lock(client->m_mutex);
        first = client->m_inbox.isEmpty();
        client->m_inbox.append(std::move(r));
    }
    // One event for all that arrives before it is taken.
    if (first)
        QMetaObject::invokeMethod(client, &MqttClient::deliverInbox, Qt::QueuedConnection);
}

void MqttClient::deliverInbox()
{
    QList<Received> inbox;
    {
        std::lock_guard lock(m_mutex);
        inbox.swap(m_inbox);
    }
    for (const Received &r : std::as_const(inbox))
        emit messageReceived(r.topic, r.payload, r.retained);
}

} // namespace Room
