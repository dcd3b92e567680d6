#pragma once

// A small MQTT client over libmosquitto for the room's live status. The
// handle and the network thread are owned here; the network thread connects,
// reconnects with a backoff (1, 2, 4, then every 5 s), reads and writes, so
// neither a slow broker, a TLS handshake nor a DNS lookup ever reaches the
// caller's thread. What it learns reaches Qt through signals, queued to the
// receiver's thread.
//
// Our own thread drives libmosquitto rather than mosquitto_loop_start():
// that thread gives up for good after a TLS failure or a failed name lookup,
// and a station must keep trying whatever happened. Once connected the
// thread sleeps in poll() on the socket and an eventfd that a new message
// rings, and otherwise wakes once a second for the keep-alive, whose work a
// message's wake does instead while messages flow: a station that publishes
// costs next to nothing between its messages.
//
// While the link is down nothing piles up: per topic only the newest
// "latest" message waits (the state), and levels are dropped. Credentials go
// to libmosquitto only; no text this class produces contains them.

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace Room {

struct RoomSettings;

struct ClientOptions
{
    QString host;
    int port = 1883;
    bool tls = false;
    QString caFile; // empty with tls: the system's certificates
    QString user;
    QString password;
    QString clientId;
    int keepAliveSeconds = 5;
    // Presence: published retained on every connect; the broker publishes
    // the will when the link dies. Empty topic: none.
    QString presenceTopic;
    QByteArray onlinePayload;
    QByteArray offlinePayload;
    QStringList subscriptions; // subscribed (QoS 1) on every connect
};

// The broker, TLS and login of the settings; the rest left at its default.
ClientOptions connectionOptions(const RoomSettings &settings);

class MqttClient : public QObject
{
    Q_OBJECT

public:
    enum class Link {
        Connecting,
        Connected,
        Refused,        // the broker refused user or password, or the client
        BadCertificate, // the TLS handshake failed: an untrusted or wrong certificate
        Unreachable,    // no connection (refused, no route, no such host)
        NoAnswer,       // connected, but the broker never answered
        Lost,           // the link broke after it worked
    };
    Q_ENUM(Link)

    explicit MqttClient(ClientOptions options, QObject *parent = nullptr);
    // Says goodbye (presence "offline", DISCONNECT) when connected, within a
    // second, and joins the network thread.
    ~MqttClient() override;

    // Starts the network thread. Once.
    void start();

    // Makes a payload on the network thread, so that the caller's thread
    // only copies plain values; one that is replaced before its turn is never
    // made. It must not block and must own what it reads.
    using Payload = std::function<QByteArray()>;

    // Any thread, never blocks: the newest payload for the topic is sent
    // (QoS 1, retained) as soon as the link is up and the one before it has
    // been acknowledged; an older one still waiting is replaced.
    void publishLatest(const QString &topic, const QByteArray &payload);
    void publishLatest(const QString &topic, Payload payload);
    // Any thread, never blocks: sent at once (QoS 0, not retained) while the
    // link works; dropped otherwise.
    void publishTransient(const QString &topic, const QByteArray &payload);
    void publishTransient(const QString &topic, Payload payload);

    // Messages handed over while a batch lives wake the network thread once,
    // when it ends: a state and a level of the same moment go out in one turn.
    class Batch
    {
    public:
        explicit Batch(MqttClient &client);
        ~Batch();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

    private:
        MqttClient &m_client;
    };

    Link link() const { return m_link.load(); }
    quint64 droppedTransient() const { return m_droppedTransient.load(); }
    quint64 sentLatest() const { return m_sentLatest.load(); }
    quint64 sentTransient() const { return m_sentTransient.load(); }

    // The network thread's name, as /proc and ps show it.
    static constexpr const char *kThreadName = "oer-room-net";

    // The status line's words for a link state, Chinese, cause first.
    static QString describe(Link link, const QString &detail);

signals:
    void linkChanged(Room::MqttClient::Link link, const QString &detail);
    // Emitted on this object's thread: the messages that arrived meanwhile
    // are handed over together, one event for a burst rather than one each.
    void messageReceived(const QString &topic, const QByteArray &payload, bool retained);

private:
    struct MosquittoDeleter
    {
        void operator()(mosquitto *m) const;
    };

    void run();
    int serviceConnected();
    void waitForWake(int timeoutMs);
    bool stopping();
    void ring(bool always = false);
    bool openConnection(bool first);
    void flushPending();
    void sayGoodbye();
    void setLink(Link link, const QString &detail = QString());
    void backOff();
    void deliverInbox();

    static void onConnect(mosquitto *, void *self, int rc);
    static void onDisconnect(mosquitto *, void *self, int rc);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);

    const ClientOptions m_options;
    std::unique_ptr<mosquitto, MosquittoDeleter> m_handle;
    std::thread m_thread;
    std::atomic<Link> m_link{Link::Connecting};
    std::atomic<quint64> m_droppedTransient{0};
    std::atomic<quint64> m_sentLatest{0};
    std::atomic<quint64> m_sentTransient{0};

    // Shared with the callers' threads.
    std::mutex m_mutex;
    struct WakeFd
    {
        WakeFd();
        ~WakeFd();
        WakeFd(const WakeFd &) = delete;
        WakeFd &operator=(const WakeFd &) = delete;
        int fd = -1;
    };
    WakeFd m_wakeFd; // eventfd: a message waits, or stop
    std::atomic<bool> m_rung{false};
    std::atomic<int> m_batches{0};        // batches alive: rings wait for their end
    std::atomic<bool> m_ringDeferred{false};
    bool m_stop = false;
    QHash<QString, Payload> m_latest;    // waiting, newest per topic
    QHash<QString, Payload> m_transient; // newest per topic, sent on the next turn
    struct Received
    {
        QString topic;
        QByteArray payload;
        bool retained = false;
    };
    QList<Received> m_inbox; // arrived, not yet handed to this object's thread

    // Network thread only.
    bool m_socketOpen = false;
    bool m_connected = false;
    bool m_failedThisAttempt = false;
    int m_inFlightMid = 0;
    qint64 m_inFlightSinceMs = 0;
    qint64 m_attemptStartedMs = 0;
    qint64 m_nextMiscMs = 0;
    int m_backoffMs = 0;
};

} // namespace Room
