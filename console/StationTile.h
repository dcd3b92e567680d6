#pragma once

// One station on the console's grid: name, exam number and candidate, phase,
// time left, a live level bar, gaps, disk minutes and delivery, on a colour
// that says how urgently it asks for the invigilator. It paints what the
// model holds; it keeps nothing of its own. GUI thread.

#include "room/RoomModel.h"

#include <QWidget>

class StationTile : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kWidth = 180;
    static constexpr int kHeight = 124;

    StationTile(const Room::RoomModel &model, QString station, QWidget *parent = nullptr);

    QString station() const { return m_station; }
    QSize sizeHint() const override { return {kWidth, kHeight}; }

    static QColor colour(Room::Severity severity);
    static QString phaseText(Room::Phase phase);
    // The lines the tile shows, top to bottom (tests and the console log read them).
    QStringList lines(qint64 nowMs) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    const Room::RoomModel &m_model;
    QString m_station;
};
