#pragma once

// A horizontal level meter: -60 to 0 dBFS, green below -18, yellow to -6, red
// above; the peak bar, a thinner RMS bar inside it, a peak-hold mark and a
// clip mark at the right end. It only draws what it is given. GUI thread.

#include <QWidget>

class LevelMeterWidget : public QWidget
{
    Q_OBJECT

public:
    static constexpr double kMinDb = -60.0;
    static constexpr double kYellowDb = -18.0;
    static constexpr double kRedDb = -6.0;

    explicit LevelMeterWidget(QWidget *parent = nullptr);

    // rmsDb below kMinDb (or NaN) draws no RMS bar. Repaints when anything
    // visible changed.
    void setLevels(double peakDb, double holdDb, bool clipped, double rmsDb);
    double peakDb() const { return m_peakDb; }
    double holdDb() const { return m_holdDb; }
    double rmsDb() const { return m_rmsDb; }
    bool clipped() const { return m_clipped; }

    QSize sizeHint() const override { return {360, 20}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int xOf(double db, int left, int width) const;

    double m_peakDb = -200.0;
    double m_holdDb = -200.0;
    double m_rmsDb = -200.0;
    bool m_clipped = false;
};
