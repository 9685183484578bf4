/*
 * Formats day counts, durations and error flags as the text the database windows show in their
 * grids.
 */
#include "manager/db_display.h"

#include <cmath>

#include "common/date_time.h"

namespace tavrix {

QString dateTimeDisplayText(double days) {
    const DateTime::Parts p = DateTime(days).parts();
    return QString::asprintf("%02d.%02d.%04d %02d:%02d", p.day, p.month, p.year, p.hour, p.minute);
}

QString durationDisplayText(double days) {
    // For 0.0007 days: 60480 ms, giving minutes 1, seconds 0 and 480 ms, so "01:00.480". The minus
    // appears only if rounding leaves some milliseconds.
    const long long ms = std::llround(std::fabs(days) * 86400000.0);
    const long long minutes = ms / 60000 % 60;
    const long long seconds = ms / 1000 % 60;
    return QString::asprintf("%s%02lld:%02lld.%03lld", days < 0 && ms != 0 ? "-" : "", minutes, seconds,
                             ms % 1000);
}

QString errorFlagText(long long flag) {
    return flag == 1 ? QStringLiteral("ERROR") : QString();
}

}  // namespace tavrix
