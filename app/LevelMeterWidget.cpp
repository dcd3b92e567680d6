/*
 * Draws a horizontal level meter from the last values handed to setLevels. That method normalises
 * the levels, drops changes too small to see, stores the rest and asks Qt for a repaint;
 * paintEvent later reads the stored values. Bars, ticks and hold mark all go through xOf, so they
 * share one dB-to-pixel scale.
 */
#include "app/LevelMeterWidget.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace {

const QColor kTrough(0x1e, 0x1f, 0x22);
const QColor kFrame(0x4a, 0x4d, 0x55);
const QColor kGreen(0x3d, 0xbb, 0x5a);
const QColor kYellow(0xe8, 0xc2, 0x2e);
const QColor kRed(0xe5, 0x39, 0x35);
const QColor kTick(0x5a, 0x5d, 0x66);
const QColor kClipOff(0x45, 0x48, 0x4f);

// Differences smaller than this do not show on any screen.
constexpr double kVisibleDb = 0.05;

bool differs(double a, double b)
{
    return std::fabs(a - b) >= kVisibleDb;
}

} // namespace

LevelMeterWidget::LevelMeterWidget(QWidget *parent) : QWidget(parent)
{
    // Qt no longer clears the background first, so paintEvent has to fill the whole rectangle
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
}

void LevelMeterWidget::setLevels(double peakDb, double holdDb, bool clipped, double rmsDb)
{
    // Written as a negated comparison so that NaN, which fails every comparison, also lands here.
    if (!(rmsDb >= kMinDb))
        rmsDb = -200.0;
    peakDb = std::max(peakDb, -200.0);
    holdDb = std::max(holdDb, -200.0);
    // Below the scale every value looks the same.
    auto shown = [](double db) { return std::max(db, kMinDb - 1.0); };
    // Compares with the last stored values, not the last ones passed in, so a slow drift adds up
    // until it reaches kVisibleDb and repaints. A fall from -70 to -90 dB is skipped, since both
    // count as -61.
    if (!differs(shown(peakDb), shown(m_peakDb)) && !differs(shown(holdDb), shown(m_holdDb)) &&
        !differs(shown(rmsDb), shown(m_rmsDb)) && clipped == m_clipped)
        return;
    m_peakDb = peakDb;
    m_holdDb = holdDb;
    m_rmsDb = rmsDb;
    m_clipped = clipped;
    update();
}

int LevelMeterWidget::xOf(double db, int left, int width) const
{
    // Linear in dB and clamped to the trough: with width 300, -18 dB gives 42/60 = 0.7, so 210
    // pixels from left.
    const double f = std::clamp((db - kMinDb) / -kMinDb, 0.0, 1.0);
    return left + int(std::lround(f * width));
}

void LevelMeterWidget::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QRect all = rect();
    const int clipWidth = std::max(8, all.height() / 2);
    const QRect trough(all.left(), all.top(), all.width() - clipWidth - 3, all.height());
    const QRect clipBox(trough.right() + 4, all.top(), clipWidth - 1, all.height());

    p.fillRect(all, palette().window());
    p.fillRect(trough, kTrough);
    const QRect inner = trough.adjusted(1, 1, -1, -1);
    const int left = inner.left();
    const int width = inner.width();

    // The peak bar in its zones, the RMS bar as a brighter core.
    auto zones = [&](double db, int top, int height, int alpha) {
        const int end = xOf(db, left, width);
        const struct
        {
            double from, to;
            QColor colour;
        } parts[] = {{kMinDb, kYellowDb, kGreen}, {kYellowDb, kRedDb, kYellow}, {kRedDb, 0.0, kRed}};
        for (const auto &z : parts) {
            const int a = xOf(z.from, left, width);
            const int b = std::min(end, xOf(z.to, left, width));
            // Skips zones the level does not reach. At -12 dB and width 300, end is 240 pixels in:
            // green fills 0 to 210, yellow 210 to 240, and red, starting at 270, is left out.
            if (b > a) {
                QColor c = z.colour;
                c.setAlpha(alpha);
                p.fillRect(QRect(a, top, b - a, height), c);
            }
        }
    };
    zones(m_peakDb, inner.top(), inner.height(), 150);
    const int core = std::max(2, inner.height() / 3);
    zones(m_rmsDb, inner.top() + (inner.height() - core) / 2, core, 255);

    p.setPen(kTick);
    for (double db : {-48.0, -36.0, -24.0, kYellowDb, -12.0, kRedDb}) {
        const int x = xOf(db, left, width);
        p.drawLine(x, inner.bottom() - 2, x, inner.bottom());
    }
    if (m_holdDb >= kMinDb) {
        // At 0 dB xOf gives the pixel just past the inner edge; the limit keeps the two-pixel mark
        // inside the frame.
        const int x = std::min(xOf(m_holdDb, left, width), inner.right() - 1);
        const QColor c = m_holdDb > kRedDb ? kRed : m_holdDb >= kYellowDb ? kYellow : kGreen;
        p.fillRect(QRect(x, inner.top(), 2, inner.height()), c.lighter(130));
    }
    p.setPen(kFrame);
    p.setBrush(Qt::NoBrush);
    p.drawRect(trough.adjusted(0, 0, -1, -1));

    p.fillRect(clipBox, m_clipped ? kRed : kClipOff);
    p.drawRect(clipBox.adjusted(0, 0, -1, -1));
}
