#pragma once

// The invigilator's window: a count line, the link's status line, the grid
// of station tiles and, beside it, the incidents. It only reads; nothing is
// ever sent to a station. GUI thread.

#include "room/MqttClient.h"
#include "room/RoomModel.h"

#include <QHash>
#include <QPoint>
#include <QTimer>
#include <QWidget>
#include <memory>

class QGridLayout;
class QLabel;
class QListWidget;
class QScrollArea;
class StationTile;

struct ConsoleOptions
{
    QString room;                   // empty: every room on the broker
    QString brokerText;             // for the status line, never with credentials
    QHash<QString, QPoint> seating; // station -> (column, row), from 1
    QList<Room::RosterLine> roster;
};

class ConsoleWindow : public QWidget
{
    Q_OBJECT

public:
    explicit ConsoleWindow(ConsoleOptions options, QWidget *parent = nullptr);
    ~ConsoleWindow() override;

    // Takes the client's messages and link states; the client stays the caller's.
    void attach(Room::MqttClient *client);

    Room::RoomModel &model() { return m_model; }
    QLabel *countLine() const { return m_count; }
    QLabel *statusLine() const { return m_status; }
    QListWidget *incidentList() const { return m_incidents; }
    StationTile *tile(const QString &station) const { return m_tiles.value(station); }
    QString countText() const;

    // "station,row,column" lines; a first line without digits is a header.
    static bool readSeating(const QString &path, QHash<QString, QPoint> *seating, QString *error);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void stationChanged(const QString &station);
    void refreshIncidents();
    void refreshCount();
    void placeTiles();
    int columnsThatFit() const;
    void everySecond();
    void logTile(const QString &station);

    ConsoleOptions m_options;
    Room::RoomModel m_model;
    QLabel *m_count = nullptr;
    QLabel *m_status = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_grid = nullptr;
    QGridLayout *m_gridLayout = nullptr;
    QListWidget *m_incidents = nullptr;
    QHash<QString, StationTile *> m_tiles;
    QHash<QString, QString> m_logged;
    QHash<QString, qint64> m_levelLogged;
    QTimer m_second;
    int m_columns = 0;
    bool m_linkBad = false;
};
