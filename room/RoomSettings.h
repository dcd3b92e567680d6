#pragma once

// The station's [room] group in its INI file: where its live status goes.
//
//   [room]
//   broker=mqtts://broker.school.example:8883   (or mqtt://host:1883)
//   name=A101          the room, a topic level
//   user=A101-07       the station's user on the broker
//   password=...       given to the MQTT library only, never quoted back
//   cafile=/etc/...    a CA file for mqtts; default: the system's certificates
//   names=yes|no       whether candidates' names go into the messages (default yes)
//
// Read with the same precedence as the other groups (the first file that
// holds a usable value wins, key by key). No [room] group, or no broker:
// nothing is published. Plain functions; any thread.

#include <QString>
#include <QStringList>

namespace Room {

struct RoomSettings
{
    bool enabled = false; // a usable broker and room name
    QString host;
    int port = 1883;
    bool tls = false;
    QString roomName;
    QString user;
    QString password;
    QString caFile;
    bool names = true;
    // One Chinese sentence per unusable value, with its file and key.
    QStringList problems;
};

RoomSettings readRoomSettings(const QStringList &filesHighestFirst);

// A topic level made of the text: "/", "+", "#" and control characters
// become "_"; empty becomes "_".
QString topicLevel(const QString &text);

// oral-exam/<room>/<station>/<leaf>
QString stationTopic(const QString &room, const QString &station, const QString &leaf);

} // namespace Room
