#pragma once

#include <QColor>
#include <QString>
#include <QTime>
#include <QVariant>

class QPalette;
class QWidget;

namespace tavrix {

// How the manager's windows show values. Date-times are day counts, as
// DateTime holds them.

// "dd.mm.yyyy hh:mm" of a day count.
QString dateTimeDisplayText(double days);
// A duration in days: "h:mm:ss.zzz" under a day, "Nd hh:mm:ss" from a day on.
QString durationDisplayText(double days);
// "ERROR" for the flag 1, "SKIPPED" for the row of skipped runs, empty for
// anything else.
QString errorFlagText(long long flag);

// The time of day of a day count, to the millisecond; an empty value is 00:00.
QTime timeOfDay(const QVariant& days);
// A time of day as a fraction of a day.
double dayFraction(const QTime& time);

// Colours of the grids and fields.
inline const QColor kErrorBackground(255, 0, 0);                // an error flag of 1
inline const QColor kAlternateRowBackground(0xC0, 0xDC, 0xC0);  // every second row of the log
inline const QColor kChangedRowText(0, 0, 255);                 // a task with unsaved changes
inline const QColor kFailedFieldBackground(255, 170, 170);      // a field that keeps OK disabled
inline const QColor kProblemText(0xB0, 0, 0);                   // what is wrong with a field, beside it

// Whether the palette is a dark one: light text on a dark window.
bool isDarkPalette(const QPalette& palette);
// The colours above as the palette shows them: unchanged on a light palette;
// on a dark one with their lightness turned over, so that a text colour reads
// on the palette's base and window and a background carries its text.
QColor textColourFor(const QColor& onLight, const QPalette& palette);
QColor backgroundColourFor(const QColor& onLight, const QPalette& palette);

// Makes a top-level window no larger than the free area of its screen, frame
// included, and places it in the middle of that area: called on its first
// show, when the frame is known.
void fitIntoScreen(QWidget* window);

// Tints a field that keeps OK disabled, or gives it its usual colour back.
void markFieldFailed(QWidget* field, bool failed);

}  // namespace tavrix
