#pragma once

// Internal: the text forms of numbers and date-times that Query reads and
// writes, kept apart so they can be checked without a server. Functions of
// their arguments only: any thread.

#include <cstdint>
#include <optional>
#include <string>

#include "common/date_time.h"

namespace tavrix {

namespace fb::detail {

// A scaled integer (NUMERIC/DECIMAL) as text: 12345 at scale -2 is "123.45".
std::string scaledToString(int64_t value, int scale);
// Rounded half away from zero to a whole number, as Firebird casts.
int64_t scaledToInt64(int64_t value, int scale);
double scaledToDouble(int64_t value, int scale);

// Shortest text that reads back as the same value ("0.1", "1e+20").
std::string doubleToString(double value);
std::string floatToString(float value);

// "YYYY-MM-DD", "HH:MM:SS" and "YYYY-MM-DD HH:MM:SS"; ".mmm" is added when
// the milliseconds are not zero.
std::string dateToString(DateTime value);
std::string timeToString(DateTime value);
std::string timestampToString(DateTime value);

// Text to numbers and date-times; leading and trailing blanks are ignored.
std::optional<int64_t> parseInt64(const std::string& text);
std::optional<double> parseDouble(const std::string& text);
// "YYYY-MM-DD", optionally followed by " HH:MM[:SS[.fff]]" (or "T..."), or a
// time of day "HH:MM[:SS[.fff]]" alone.
std::optional<DateTime> parseDateTime(const std::string& text);

}  // namespace fb::detail

}  // namespace tavrix
