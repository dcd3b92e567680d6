/*
 * Shows an exam room as a grid of station tiles with a count, a link status and a list of
 * incidents beside it. Messages reach the model through the connections made in attach(), and the
 * model's signals then lead back here to create or repaint tiles, recount and rebuild the list. A
 * one-second timer also advances the model, so times move on while no message comes. Tile
 * positions come from a seating plan if there is one, otherwise from the number of columns the
 * scroll area has room for. Until attach() is called, the window stays at "connecting".
 */
#include "console/ConsoleWindow.h"

#include "console/StationTile.h"

#include <QDateTime>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>

using namespace Room;

namespace {

// With OER_CONSOLE_LOG set, every change of a tile's colour or lines is
// written to that file ("<ms since the epoch>\t<station>\t<severity>\t<lines>"),
// so tests of the real program can follow the grid.
void logLine(const QString &line)
{
    // Read once, at the first call: a change of the variable while the program runs has no effect.
    static const QString path = qEnvironmentVariable("OER_CONSOLE_LOG");
    if (path.isEmpty())
        return;
    // Opened and closed for each line, so a line is in the file for another process to read as
    // soon as this returns.
    QFile f(path);
    if (f.open(QIODevice::Append))
        f.write(QStringLiteral("%1\t%2\n").arg(QDateTime::currentMSecsSinceEpoch()).arg(line).toUtf8());
}

QString severityName(Severity s)
{
    switch (s) {
    case Severity::Red:
        return QStringLiteral("red");
    case Severity::Amber:
        return QStringLiteral("amber");
    case Severity::Offline:
        return QStringLiteral("grey");
    case Severity::Good:
        return QStringLiteral("green");
    case Severity::Neutral:
        break;
    }
    return QStringLiteral("neutral");
}

// Rounds before it splits, so the seconds never show as 60: 59.6 becomes 60 and reads 1 分 0 秒, and
// 125.4 reads 2 分 5 秒.
QString lengthText(double seconds)
{
    const int s = int(std::lround(seconds));
    return s < 60 ? QStringLiteral("%1 秒").arg(s) : QStringLiteral("%1 分 %2 秒").arg(s / 60).arg(s % 60);
}

} // namespace

// The model takes its room from m_options, not from the parameter, which has been moved from by
// then. This relies on m_options being declared before m_model in the class, since members are
// initialised in that order.
ConsoleWindow::ConsoleWindow(ConsoleOptions options, QWidget *parent)
    : QWidget(parent), m_options(std::move(options)), m_model(m_options.room)
{
    setObjectName(QStringLiteral("ConsoleWindow"));
    setWindowTitle(m_options.room.isEmpty() ? QStringLiteral("考场监控")
                                            : QStringLiteral("考场监控 - %1").arg(m_options.room));
    auto *outer = new QVBoxLayout(this);
    m_count = new QLabel(this);
    m_count->setObjectName(QStringLiteral("lblcount"));
    // Plain text keeps the line break that countText() puts before the roster, and shows names
    // from the roster literally even if they look like markup.
    m_count->setTextFormat(Qt::PlainText);
    QFont big = m_count->font();
    // A font sized in points reports a pixel size of -1, so whichever unit is in use is the one
    // enlarged: 16 px becomes 20 px, 10 pt becomes 12.5 pt.
    if (big.pixelSize() > 0)
        big.setPixelSize(big.pixelSize() * 5 / 4);
    else
        big.setPointSizeF(big.pointSizeF() * 1.25);
    big.setBold(true);
    m_count->setFont(big);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("lblstatus"));
    m_status->setTextFormat(Qt::PlainText);
    outer->addWidget(m_count);
    outer->addWidget(m_status);

    auto *body = new QHBoxLayout;
    outer->addLayout(body, 1);
    auto *scroll = m_scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    m_grid = new QWidget(scroll);
    m_gridLayout = new QGridLayout(m_grid);
    // columnsThatFit() counts on this spacing: its "+ 6" has to change together with it.
    m_gridLayout->setSpacing(6);
    m_gridLayout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    scroll->setWidget(m_grid);
    body->addWidget(scroll, 3);

    auto *side = new QVBoxLayout;
    auto *title = new QLabel(QStringLiteral("事件（最新、最严重的在前）"), this);
    side->addWidget(title);
    m_incidents = new QListWidget(this);
    m_incidents->setObjectName(QStringLiteral("incidents"));
    m_incidents->setSelectionMode(QAbstractItemView::NoSelection);
    m_incidents->setMinimumWidth(320);
    m_incidents->setMaximumWidth(380);
    m_incidents->setWordWrap(true);
    side->addWidget(m_incidents);
    body->addLayout(side, 1);

    connect(&m_model, &RoomModel::stationChanged, this, &ConsoleWindow::stationChanged);
    connect(&m_model, &RoomModel::levelChanged, this, [this](const QString &station) {
        if (StationTile *t = m_tiles.value(station))
            t->update();
        // The log takes a level a second per station: enough to see it move.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // A station not logged before has the value 0 here, so its first level is written at once.
        if (now - m_levelLogged.value(station) >= 1000) {
            m_levelLogged.insert(station, now);
            logLine(QStringLiteral("%1\tlevel\t%2").arg(station).arg(m_model.stations().value(station).level.peakDb));
        }
    });
    connect(&m_model, &RoomModel::incidentsChanged, this, &ConsoleWindow::refreshIncidents);
    m_second.setInterval(1000);
    connect(&m_second, &QTimer::timeout, this, &ConsoleWindow::everySecond);
    m_second.start();
    m_status->setText(MqttClient::describe(MqttClient::Link::Connecting, QString()));
    refreshCount();
}

ConsoleWindow::~ConsoleWindow() = default;

// Adds connections and keeps no pointer to the client. Calling it twice with the same client would
// feed each message to the model twice. The connections end with the window, which is their
// context object.
void ConsoleWindow::attach(MqttClient *client)
{
    connect(client, &MqttClient::messageReceived, this, [this](const QString &topic, const QByteArray &payload) {
        // Local time with the zone's offset from a cache: the same instant and
        // text, without a look at the zone for each of many messages.
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        m_model.handleMessage(topic, payload, nowMs, Room::withLocalOffset(nowMs));
        // The station is the third part of the topic: a/b/c/state logs c. Of the state itself only
        // the payload's size is written.
        if (topic.endsWith(QLatin1String("/state")))
            logLine(QStringLiteral("%1\tstate\t%2").arg(topic.section(QLatin1Char('/'), 2, 2)).arg(payload.size()));
    });
    connect(client, &MqttClient::linkChanged, this, [this](MqttClient::Link link, const QString &detail) {
        // A problem stays said through the attempts that follow it, until one works.
        if (link == MqttClient::Link::Connecting && m_linkBad)
            return;
        // Connecting gets this far only with the flag already false, so only Connected ever clears
        // it. After a failure the red text therefore stays through the retries.
        m_linkBad = link != MqttClient::Link::Connected && link != MqttClient::Link::Connecting;
        QString text = MqttClient::describe(link, detail);
        if (link == MqttClient::Link::Connected)
            text += QStringLiteral(" ") + m_options.brokerText;
        m_status->setText(text);
        const bool bad = link != MqttClient::Link::Connected && link != MqttClient::Link::Connecting;
        m_status->setStyleSheet(bad ? QStringLiteral("color: #ff6060;") : QStringLiteral("color: #a0e0a0;"));
        logLine(QStringLiteral("-\tlink\t%1").arg(text));
    });
}

// The first signal for a station creates its tile, which m_grid owns as its parent. All tiles are
// then placed again, because a tile's cell depends on its index among the station names.
void ConsoleWindow::stationChanged(const QString &station)
{
    if (!m_tiles.contains(station)) {
        m_tiles.insert(station, new StationTile(m_model, station, m_grid));
        placeTiles();
    }
    m_tiles.value(station)->update();
    logTile(station);
    refreshCount();
}

void ConsoleWindow::logTile(const QString &station)
{
    const StationTile *t = m_tiles.value(station);
    const auto it = m_model.stations().find(station);
    if (!t || it == m_model.stations().end())
        return;
    QStringList lines = t->lines(QDateTime::currentMSecsSinceEpoch());
    // The time left changes every second; the log keeps to what the station said.
    if (lines.size() > 2)
        lines[2] = lines[2].section(QStringLiteral("  剩余"), 0, 0);
    const QString line = QStringLiteral("%1\t%2").arg(severityName(it->severity), lines.join(QStringLiteral(" | ")));
    // An unknown station yields an empty string, which never equals a line with its tab, so the
    // first state is always logged.
    if (m_logged.value(station) == line)
        return;
    m_logged.insert(station, line);
    logLine(station + QLatin1Char('\t') + line);
}

void ConsoleWindow::placeTiles()
{
    // Only takes the tiles out of the layout; they remain children of m_grid and are added again
    // below.
    for (StationTile *t : std::as_const(m_tiles))
        m_gridLayout->removeWidget(t);
    if (!m_options.seating.isEmpty()) {
        // Where the PCs stand; a station the plan does not know goes below it.
        int maxRow = 0;
        for (const QPoint &p : std::as_const(m_options.seating))
            maxRow = std::max(maxRow, p.y());
        int extra = 0;
        for (const QString &name : m_model.stationNames()) {
            StationTile *t = m_tiles.value(name);
            if (!t)
                continue;
            if (m_options.seating.contains(name)) {
                const QPoint p = m_options.seating.value(name);
                // The plan counts rows and columns from 1, with x as the column, while the layout
                // counts from 0 and takes the row first.
                m_gridLayout->addWidget(t, p.y() - 1, p.x() - 1);
            } else {
                // Eight to a row, leaving one row without tiles under the plan. With maxRow 4 the
                // plan fills layout rows 0 to 3, the first unknown station goes to row 5, column
                // 0, and the ninth to row 6, column 0.
                m_gridLayout->addWidget(t, maxRow + 1 + extra / 8, extra % 8);
                ++extra;
            }
        }
        return;
    }
    // Remembered so that resizeEvent() and everySecond() place the tiles again only when the
    // number changes. With 3 columns, tile 7 (from 0) lands in row 2, column 1.
    m_columns = columnsThatFit();
    int i = 0;
    for (const QString &name : m_model.stationNames())
        if (StationTile *t = m_tiles.value(name)) {
            m_gridLayout->addWidget(t, i / m_columns, i % m_columns);
            ++i;
        }
}

void ConsoleWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_options.seating.isEmpty() && columnsThatFit() != m_columns)
        placeTiles();
}

int ConsoleWindow::columnsThatFit() const
{
    // Never below 1, since placeTiles() divides by the result. If a tile were 194 wide, a viewport
    // of 812 would give 800 / 200 = 4 columns, and one of 200 would give 0, raised to 1.
    return std::max(1, (m_scroll->viewport()->width() - 12) / (StationTile::kWidth + 6));
}

void ConsoleWindow::everySecond()
{
    // The viewport has its final width only once the window is laid out.
    if (m_options.seating.isEmpty() && columnsThatFit() != m_columns)
        placeTiles();
    // Comes before the repaint and the list, so both show what the tick changed.
    m_model.tick(QDateTime::currentMSecsSinceEpoch(), QDateTime::currentDateTime());
    for (StationTile *t : std::as_const(m_tiles))
        t->update(); // the time left counts on
    // The length of a running incident is part of its text and grows without any signal from the
    // model.
    refreshIncidents();
}

void ConsoleWindow::refreshIncidents()
{
    const QDateTime now = QDateTime::currentDateTime();
    const QList<Incident> incidents = m_model.incidents();
    m_incidents->setUpdatesEnabled(false);
    // Row i shows incident i. Rows are reused and only the surplus is removed, so the list is not
    // emptied every second and can keep its scroll position. takeItem() hands the item to the
    // caller, hence the delete.
    while (m_incidents->count() > incidents.size())
        delete m_incidents->takeItem(m_incidents->count() - 1);
    for (int i = 0; i < incidents.size(); ++i) {
        const Incident &in = incidents[i];
        // The four strings are filled in by one arg() call, so a "%1" inside a candidate's name is
        // not taken for a placeholder.
        QString text =
            QStringLiteral("%1  %2  %3  %4")
                .arg(in.start.toString(QStringLiteral("HH:mm:ss")), in.station, in.candidate, incidentText(in.kind));
        if (!in.detail.isEmpty())
            text += QStringLiteral("：") + in.detail;
        if (in.kind != Incident::Gap)
            text += in.end.isValid() ? QStringLiteral("（已结束，持续 %1）").arg(lengthText(in.lengthSeconds(now)))
                                     : QStringLiteral("（持续中，%1）").arg(lengthText(in.lengthSeconds(now)));
        if (i >= m_incidents->count())
            m_incidents->addItem(text);
        QListWidgetItem *item = m_incidents->item(i);
        item->setText(text);
        // An incident that has ended loses its severity colour. The text is set to black so that
        // it does not depend on the palette against these backgrounds.
        item->setBackground(StationTile::colour(in.end.isValid() ? Severity::Neutral : in.severity));
        item->setForeground(Qt::black);
    }
    m_incidents->setUpdatesEnabled(true);
}

QString ConsoleWindow::countText() const
{
    int recording = 0, alarms = 0, offline = 0, delivered = 0;
    for (const StationEntry &e : m_model.stations()) {
        // The counts overlap: a station that went offline after its upload was verified adds to
        // both offline and delivered. Recording needs a station that is online and responsive, as
        // its last state alone may be stale.
        const bool here = e.view.online && !e.view.unresponsive;
        recording += here && e.view.haveState && examRunning(e.view.state);
        alarms += e.severity == Severity::Red || e.severity == Severity::Amber;
        offline += !here;
        delivered += e.view.haveState && e.view.state.delivery == Delivery::Verified;
    }
    // With a roster the total is the number of its entries, even before their stations have been
    // heard from; without one it is the stations known so far.
    const int expected = m_options.roster.isEmpty() ? int(m_model.stations().size()) : int(m_options.roster.size());
    QString text = QStringLiteral("录音中 %1    报警 %2    离线 %3    已上传 %4 / %5")
                       .arg(recording)
                       .arg(alarms)
                       .arg(offline)
                       .arg(delivered)
                       .arg(expected);
    if (!m_options.roster.isEmpty()) {
        const RosterCount r = m_model.countRoster(m_options.roster);
        text += QStringLiteral("\n名单：未登录 %1，已登录 %2，录音中 %3，已结束 %4，已上传 %5")
                    .arg(r.notLoggedIn)
                    .arg(r.loggedIn)
                    .arg(r.recording)
                    .arg(r.finished)
                    .arg(r.delivered);
        if (!r.atTwoStations.isEmpty())
            text += QStringLiteral("；在两台电脑上登录：%1").arg(r.atTwoStations.join(QStringLiteral("、")));
    }
    return text;
}

void ConsoleWindow::refreshCount()
{
    m_count->setText(countText());
}

// Reads lines of PC, row and column into *seating, adding to what is there; a later line for the
// same PC replaces the earlier one. On failure *error is set and the entries read before the bad
// line remain. An empty file succeeds and adds nothing.
bool ConsoleWindow::readSeating(const QString &path, QHash<QString, QPoint> *seating, QString *error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("无法读取座位表 %1：%2").arg(path, f.errorString());
        return false;
    }
    int lineNumber = 0;
    for (const QByteArray &raw : f.readAll().split('\n')) {
        ++lineNumber;
        const QString line = QString::fromUtf8(raw).trimmed().remove(QChar(0xfeff));
        if (line.isEmpty())
            continue;
        const QStringList cells = line.split(QRegularExpression(QStringLiteral("[,;\\t]")));
        bool rowOk = false, columnOk = false;
        // value() gives an empty string for a missing cell, so a line that is too short fails the
        // number check like one with letters in it.
        const int row = cells.value(1).trimmed().toInt(&rowOk);
        const int column = cells.value(2).trimmed().toInt(&columnOk);
        if (!rowOk || !columnOk || row < 1 || column < 1 || row > 100 || column > 100) {
            // Only the very first line is forgiven. Blank lines count too, so a header below an
            // empty line is an error.
            if (lineNumber == 1)
                continue; // a header
            *error = QStringLiteral("座位表 %1 第 %2 行不是“电脑,行,列”").arg(path).arg(lineNumber);
            return false;
        }
        // "A7,2,5" is stored as the point (5, 2), which placeTiles() puts in layout row 1, column
        // 4.
        seating->insert(cells.value(0).trimmed(), QPoint(column, row));
    }
    return true;
}
