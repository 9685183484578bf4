#include "manager/display.h"

#include <QApplication>
#include <QWidget>
#include <cmath>

#include "common/date_time.h"

namespace tavrix {

namespace {

constexpr double kMsecsPerDay = 86400000.0;

}  // namespace

QString dateTimeDisplayText(double days) {
    const DateTime::Parts p = DateTime(days).parts();
    return QString::asprintf("%02d.%02d.%04d %02d:%02d", p.day, p.month, p.year, p.hour, p.minute);
}

QString durationDisplayText(double days) {
    const long long ms = std::llround(std::fabs(days) * kMsecsPerDay);
    const char* sign = days < 0 && ms != 0 ? "-" : "";
    const long long hours = ms / 3600000 % 24;
    const long long minutes = ms / 60000 % 60;
    const long long seconds = ms / 1000 % 60;
    const long long wholeDays = ms / 86400000;
    // Past a day the milliseconds no longer tell anything.
    if (wholeDays > 0)
        return QString::asprintf("%s%lldd %02lld:%02lld:%02lld", sign, wholeDays, hours, minutes, seconds);
    return QString::asprintf("%s%lld:%02lld:%02lld.%03lld", sign, hours, minutes, seconds, ms % 1000);
}

QString errorFlagText(long long flag) {
    return flag == 1 ? QStringLiteral("ERROR") : QString();
}

QTime timeOfDay(const QVariant& days) {
    if (!days.isValid()) return QTime(0, 0);
    const double value = days.toDouble();
    const long long msecs = std::llround((value - std::floor(value)) * kMsecsPerDay);
    return QTime::fromMSecsSinceStartOfDay(static_cast<int>(msecs % 86400000));
}

double dayFraction(const QTime& time) {
    return time.msecsSinceStartOfDay() / kMsecsPerDay;
}

void markFieldFailed(QWidget* field, bool failed) {
    const QColor colour =
        failed ? kFailedFieldBackground : QApplication::palette(field).color(QPalette::Base);
    QPalette palette = field->palette();
    if (palette.color(QPalette::Base) == colour) return;
    palette.setColor(QPalette::Base, colour);
    field->setPalette(palette);
}

}  // namespace tavrix
