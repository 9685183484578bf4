#pragma once

#include <QColor>
#include <QString>

// How the database windows show values.

// "dd.mm.yyyy hh:mm" of a day count.
QString DateTimeDisplayText(double days);
// A duration in days as minutes, seconds and milliseconds, "nn:ss.zzz"; whole
// hours are not shown, as with a time-of-day pattern.
QString DurationDisplayText(double days);
// "ERROR" for the flag 1, empty for anything else.
QString ErrorFlagText(long long flag);

// Colours of the grids.
inline const QColor ErrorBackground(255, 0, 0);         // an error flag of 1
inline const QColor MoneyGreen(0xC0, 0xDC, 0xC0);       // every second row of the log
inline const QColor ChangedRowText(0, 0, 255);          // a task with unsaved changes
inline const QColor FailedFieldBackground(255, 170, 170);  // a field that keeps OK disabled
