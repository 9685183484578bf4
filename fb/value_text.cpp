/*
 * Converts between Firebird column values and their text forms. Scaled integers, floating-point
 * numbers and DateTime values are formatted with fixed layouts, and text is parsed back into
 * numbers and DateTime values. Parsing trims the input and returns an empty optional instead of
 * throwing on anything it cannot read. Dates are built from a day count plus a fraction of a day,
 * the same layout the formatters take apart.
 */
#include "fb/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/text.h"

namespace tavrix {

namespace fb::detail {

namespace {

int64_t powerOf10(int exponent) {
    int64_t result = 1;
    // On its divide path, scaledToInt64 only asks for at most 18 places, and 10^18 fits in int64.
    for (int i = 0; i < exponent; ++i) result *= 10;
    return result;
}

std::string millisecondsSuffix(int millisecond) {
    if (millisecond == 0) return {};
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%03d", millisecond);
    return buf;
}

}  // namespace

std::string scaledToString(int64_t value, int scale) {
    if (scale >= 0) {
        std::string digits = std::to_string(value);
        // Zero stays "0" rather than gaining trailing zeros, while 12 at scale 2 prints "1200".
        if (value != 0) digits.append(static_cast<size_t>(scale), '0');
        return digits;
    }
    const int places = -scale;
    // Work on the magnitude as unsigned so INT64_MIN is printed too.
    const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    std::string digits = std::to_string(magnitude);
    // Pads so that at least one digit stays before the point: 5 at scale -3 becomes "0005" and
    // then "0.005", and 12345 at scale -2 becomes "123.45".
    if (digits.size() <= static_cast<size_t>(places))
        digits.insert(0, static_cast<size_t>(places) - digits.size() + 1, '0');
    digits.insert(digits.size() - static_cast<size_t>(places), 1, '.');
    return value < 0 ? "-" + digits : digits;
}

int64_t scaledToInt64(int64_t value, int scale) {
    if (scale >= 0) return value * powerOf10(scale);
    // More than 18 places returns 0 before powerOf10 is asked for a divisor beyond int64.
    if (-scale > 18) return 0;
    const int64_t divisor = powerOf10(-scale);
    int64_t quotient = value / divisor;
    const int64_t remainder = value % divisor;
    // divisor - divisor / 2 is half the divisor rounded up. With divisor 100, 12345 gives 123
    // remainder 45 and stays 123, while -12350 gives -123 remainder -50 and becomes -124.
    if (remainder != 0 && (remainder < 0 ? -remainder : remainder) >= divisor - divisor / 2)
        quotient += value < 0 ? -1 : 1;
    return quotient;
}

double scaledToDouble(int64_t value, int scale) {
    if (scale >= 0) return static_cast<double>(value) * static_cast<double>(powerOf10(scale));
    return static_cast<double>(value) / std::pow(10.0, -scale);
}

std::string doubleToString(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    // to_chars with no format gives the shortest round-trip form; the "NaN" text is used only when
    // it reports an error.
    return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

std::string floatToString(float value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, end) : std::string("NaN");
}

std::string dateToString(DateTime value) {
    // std::trunc moves toward zero, so it drops the time fraction on both sides of day zero,
    // matching parseDateTime subtracting the time of day for negative days.
    const DateTime::Parts p = DateTime(std::trunc(value.days())).parts();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.year, p.month, p.day);
    return buf;
}

std::string timeToString(DateTime value) {
    const DateTime::Parts p = value.timePart().parts();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.hour, p.minute, p.second);
    return buf + millisecondsSuffix(p.millisecond);
}

std::string timestampToString(DateTime value) {
    const DateTime::Parts p = value.parts();
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
    return buf + millisecondsSuffix(p.millisecond);
}

std::optional<int64_t> parseInt64(const std::string& text) {
    const std::string t = trimmed(text);
    if (t.empty()) return std::nullopt;
    // std::from_chars does not accept a leading '+', so it is skipped here by hand; a '-' is left
    // for from_chars to read.
    const char* first = t.c_str() + (t[0] == '+' ? 1 : 0);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(first, t.c_str() + t.size(), value);
    if (ec == std::errc() && end == t.c_str() + t.size()) return value;
    // "12.5" or "1e3": through a double, rounded like a NUMERIC cast.
    const std::optional<double> d = parseDouble(t);
    // The 9.2e18 bound keeps llround inside int64. llround rounds halves away from zero, so "12.5"
    // gives 13 and "-12.5" gives -13.
    if (!d || !std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return std::nullopt;
    return static_cast<int64_t>(std::llround(*d));
}

std::optional<double> parseDouble(const std::string& text) {
    const std::string t = trimmed(text);
    if (t.empty()) return std::nullopt;
    const char* first = t.c_str() + (t[0] == '+' ? 1 : 0);
    double value = 0;
    auto [end, ec] = std::from_chars(first, t.c_str() + t.size(), value);
    if (ec != std::errc() || end != t.c_str() + t.size()) return std::nullopt;
    return value;
}

namespace {

// Reads minWidth to maxWidth decimal digits at `pos`.
bool readNumber(const std::string& t, size_t& pos, size_t minWidth, size_t maxWidth, int& value) {
    size_t digits = 0;
    value = 0;
    while (pos < t.size() && digits < maxWidth && t[pos] >= '0' && t[pos] <= '9') {
        value = value * 10 + (t[pos++] - '0');
        ++digits;
    }
    return digits >= minWidth;
}

bool expect(const std::string& t, size_t& pos, char c) {
    if (pos >= t.size() || t[pos] != c) return false;
    ++pos;
    return true;
}

// "HH:MM[:SS[.fff]]" from `pos` to the end, as a fraction of a day.
std::optional<double> parseTimeOfDay(const std::string& t, size_t pos) {
    int hour = 0, minute = 0, second = 0, fraction = 0;
    if (!readNumber(t, pos, 1, 2, hour) || !expect(t, pos, ':') || !readNumber(t, pos, 2, 2, minute))
        return std::nullopt;
    double milliseconds = 0;
    if (expect(t, pos, ':')) {
        if (!readNumber(t, pos, 2, 2, second)) return std::nullopt;
        if (expect(t, pos, '.')) {
            const size_t start = pos;
            if (!readNumber(t, pos, 1, 9, fraction)) return std::nullopt;
            // The fraction is scaled to milliseconds by its digit count: "5" is 500, "25" is 250,
            // and "123456" is 123.456, rounded to 123. At most nine digits keeps it within int.
            milliseconds = std::round(fraction * std::pow(10.0, 3 - static_cast<int>(pos - start)));
        }
    }
    if (pos != t.size() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    // The result is a fraction of a day: 12:00 gives 0.5 and 06:00 gives 0.25.
    return (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + milliseconds) / 86400000.0;
}

}  // namespace

std::optional<DateTime> parseDateTime(const std::string& text) {
    const std::string t = trimmed(text);
    size_t pos = 0;
    int year = 0, month = 0, day = 0;
    // The date branch needs exactly four year digits followed by '-'. Otherwise the whole text is
    // read again from position 0 as a time of day, so "10:30" is a time alone.
    if (readNumber(t, pos, 4, 4, year) && expect(t, pos, '-')) {
        if (!readNumber(t, pos, 1, 2, month) || !expect(t, pos, '-') || !readNumber(t, pos, 1, 2, day))
            return std::nullopt;
        if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
        const double date = DateTime::fromDate(year, month, day).days();
        if (pos == t.size()) return DateTime(date);
        if (t[pos] != ' ' && t[pos] != 'T') return std::nullopt;
        while (pos < t.size() && (t[pos] == ' ' || t[pos] == 'T')) ++pos;
        const std::optional<double> time = parseTimeOfDay(t, pos);
        if (!time) return std::nullopt;
        // Before 1899-12-30 the time of day is subtracted (see DateTime).
        return DateTime(date >= 0 ? date + *time : date - *time);
    }
    const std::optional<double> time = parseTimeOfDay(t, 0);
    if (!time) return std::nullopt;
    return DateTime(*time);
}

}  // namespace fb::detail

}  // namespace tavrix
