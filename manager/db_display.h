#pragma once

#include <QColor>
#include <QString>

namespace tavrix {

// How the database windows show values.

// "dd.mm.yyyy hh:mm" of a day count.
QString dateTimeDisplayText(double days);
// A duration in days as minutes, seconds and milliseconds, "nn:ss.zzz"; whole
// hours are not shown, as with a time-of-day pattern.
QString durationDisplayText(double days);
// "ERROR" for the flag 1, empty for anything else.
QString errorFlagText(long long flag);

// Colours of the grids.
inline const QColor kErrorBackground(255, 0, 0);         // an error flag of 1
inline const QColor moneyGreen(0xC0, 0xDC, 0xC0);       // every second row of the log
inline const QColor kChangedRowText(0, 0, 255);          // a task with unsaved changes
inline const QColor kFailedFieldBackground(255, 170, 170);  // a field that keeps OK disabled

}  // namespace tavrix
