/*
 * Turns day counts into the texts and times the manager's windows show, and adapts the fixed
 * light-palette colours to a dark palette. Durations are rounded to whole milliseconds before
 * being split into days, hours, minutes and seconds, and a time of day keeps only the fractional
 * part of a day count. textColourFor and backgroundColourFor keep a colour's hue and saturation
 * and step its lightness until contrastRatio reaches kReadableContrast. markFieldFailed takes its
 * tint from backgroundColourFor, and fitIntoScreen sizes and centres a window in its screen's free
 * area.
 */
#include "manager/display.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "common/date_time.h"
#include "tasks/run_log.h"

namespace tavrix {

namespace {

// Milliseconds in a day (24 * 60 * 60 * 1000), used both ways between day fractions and times.
constexpr double kMsecsPerDay = 86400000.0;

}  // namespace

QString dateTimeDisplayText(double days) {
    const DateTime::Parts p = DateTime(days).parts();
    // Seconds are not shown, so two day counts in the same minute give the same text.
    return QString::asprintf("%02d.%02d.%04d %02d:%02d", p.day, p.month, p.year, p.hour, p.minute);
}

QString durationDisplayText(double days) {
    // The absolute value is rounded once and the sign is put back as text; for example 1.5 days
    // gives 129600000 ms, so wholeDays 1 and hours 12, which shows as "1d 12:00:00".
    const long long ms = std::llround(std::fabs(days) * kMsecsPerDay);
    // A negative value that rounds to 0 ms gets no minus, so a tiny negative duration shows as
    // "0:00:00.000".
    const char* sign = days < 0 && ms != 0 ? "-" : "";
    // Hours wrap at 24 because whole days are shown apart; under a day the modulo changes nothing.
    const long long hours = ms / 3600000 % 24;
    const long long minutes = ms / 60000 % 60;
    const long long seconds = ms / 1000 % 60;
    const long long wholeDays = ms / 86400000;
    // Past a day the milliseconds no longer tell anything.
    if (wholeDays > 0)
        return QString::asprintf("%s%lldd %02lld:%02lld:%02lld", sign, wholeDays, hours, minutes, seconds);
    // For example 0.5 days gives 43200000 ms and shows as "12:00:00.000".
    return QString::asprintf("%s%lld:%02lld:%02lld.%03lld", sign, hours, minutes, seconds, ms % 1000);
}

QString errorFlagText(long long flag) {
    if (flag == 1) return QStringLiteral("ERROR");
    // The row of runs left out (a missed-run policy or start deadline): neither way.
    if (flag == RunLogEntry::kSkippedRunsFlag) return QStringLiteral("SKIPPED");
    return QString();
}

QTime timeOfDay(const QVariant& days) {
    if (!days.isValid()) return QTime(0, 0);
    const double value = days.toDouble();
    // Subtracting the floor keeps the fraction in [0, 1) for negative counts too; for example
    // -0.25 gives 0.75, which is 64800000 ms, or 18:00.
    const long long msecs = std::llround((value - std::floor(value)) * kMsecsPerDay);
    // A fraction just under 1 can round to 86400000 ms; the modulo turns that into 00:00 instead
    // of an invalid time.
    return QTime::fromMSecsSinceStartOfDay(static_cast<int>(msecs % 86400000));
}

double dayFraction(const QTime& time) {
    return time.msecsSinceStartOfDay() / kMsecsPerDay;
}

bool isDarkPalette(const QPalette& palette) {
    // Lightness runs from 0 to 255, so a window colour below the middle counts as dark.
    return palette.color(QPalette::Window).lightness() < 128;
}

namespace {

// The contrast ratio of two colours, as the accessibility guidelines count it.
double contrastRatio(const QColor& a, const QColor& b) {
    // Each channel is linearised and weighted into a relative luminance; the ratio runs from 1 for
    // equal colours to 21 for black on white.
    const auto luminance = [](const QColor& c) {
        const auto linear = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

constexpr double kReadableContrast = 4.5;

}  // namespace

QColor textColourFor(const QColor& onLight, const QPalette& palette) {
    if (!isDarkPalette(palette)) return onLight;
    const QColor hsl = onLight.toHsl();
    QColor shown;
    // Lighter until it reads on both backgrounds a text may have.
    for (int lightness = std::max(255 - hsl.lightness(), 160); lightness <= 255; lightness += 5) {
        shown = QColor::fromHsl(hsl.hslHue(), hsl.hslSaturation(), std::min(lightness, 255));
        if (contrastRatio(shown, palette.color(QPalette::Window)) >= kReadableContrast &&
            contrastRatio(shown, palette.color(QPalette::Base)) >= kReadableContrast)
            break;
    }
    return shown;
}

QColor backgroundColourFor(const QColor& onLight, const QPalette& palette) {
    if (!isDarkPalette(palette)) return onLight;
    const QColor hsl = onLight.toHsl();
    QColor shown;
    // Darker until the palette's text reads on it.
    for (int lightness = std::min(255 - hsl.lightness(), 80); lightness >= 0; lightness -= 5) {
        shown = QColor::fromHsl(hsl.hslHue(), hsl.hslSaturation(), std::max(lightness, 0));
        if (contrastRatio(palette.color(QPalette::Text), shown) >= kReadableContrast) break;
    }
    return shown;
}

void fitIntoScreen(QWidget* window) {
    const QScreen* screen = window->screen();
    if (!screen) return;
    const QRect free = screen->availableGeometry();
    // The frame is the title bar and borders around the client area, which is why this runs once
    // the window has been shown.
    const QSize frame = window->frameGeometry().size() - window->geometry().size();
    // Keeps the room positive even if the frame were larger than the free area.
    const QSize room = (free.size() - frame).expandedTo(QSize(1, 1));
    // A minimum of the window's own (not its layout's) may not keep it larger than the screen.
    window->setMinimumSize(window->minimumSize().boundedTo(room));
    // The resize comes after the minimum is lowered, since the old minimum would otherwise hold
    // the window at its size.
    window->resize(window->size().boundedTo(room));
    QRect placed(QPoint(), window->size() + frame);
    placed.moveCenter(free.center());
    // If a layout keeps the window larger than the room, centring would push it off the top left;
    // the clamps keep the frame's top-left corner on the screen.
    placed.moveLeft(std::max(placed.left(), free.left()));
    placed.moveTop(std::max(placed.top(), free.top()));
    window->move(placed.topLeft());
}

void markFieldFailed(QWidget* field, bool failed) {
    // The application's palette for this widget, so a field that is no longer failed gets back the
    // usual base colour and not its own tint.
    const QPalette& shown = QApplication::palette(field);
    const QColor colour = failed ? backgroundColourFor(kFailedFieldBackground, shown) : shown.color(QPalette::Base);
    QPalette palette = field->palette();
    // Nothing is set when the colour is already right, so repeated calls do not cause a palette
    // change each time.
    if (palette.color(QPalette::Base) == colour) return;
    palette.setColor(QPalette::Base, colour);
    field->setPalette(palette);
}

}  // namespace tavrix
