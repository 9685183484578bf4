/*
 * Reads and writes one database registration in the Databases section of an IniFile, using
 * numbered keys built by registrationKey and registrationDayKey. Optional settings are written
 * only when they differ from their defaults. The reader turns absent or malformed values back into
 * defaults, except the dialect and character set, which throw ConfigError. Passwords pass through
 * encodeStoredPassword and decodeStoredPassword, which wrap password_cipher with a suffix derived
 * from the password so that a wrong key is noticed. reencodeStoredPasswords moves every stored
 * password from one key to another on a copy, committing only when all succeed.
 */
#include "config/registration.h"

#include <algorithm>
#include <cstdlib>

#include "common/errors.h"
#include "common/text.h"
#include "config/password_cipher.h"
#include "config/time_of_day.h"

namespace tavrix {

namespace {

// The value must be a whole number end to end: "1" and "-3" read as on; "yes", "1x" and an empty
// text read as off.
bool readFlag(const IniFile& ini, std::string_view section, std::string_view key) {
    const std::string text = ini.readString(section, key, "0");
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && value != 0;
}

// A whole number from 0 to most, 0 for anything else.
int readCount(const IniFile& ini, std::string_view section, std::string_view key, int most) {
    const std::string text = ini.readString(section, key, "0");
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // With most 36500, "400" gives 400, while "40000", "-1" and "7d" give 0. Values beyond long
    // range clamp to LONG_MAX and so also give 0.
    if (text.empty() || *end != '\0' || value < 0 || value > most) return 0;
    return static_cast<int>(value);
}

// The trimmed text of a key, empty when absent.
std::string readTrimmed(const IniFile& ini, std::string_view key) {
    // Always reads from kDatabasesSection, whatever section the other readers are given.
    return trimmed(ini.readString(kDatabasesSection, key, ""));
}

int readSqlDialect(const IniFile& ini, int n) {
    const std::string key = registrationKey(kSqlDialectKeyPrefix, n);
    const std::string text = readTrimmed(ini, key);
    // Only an absent or empty value takes the default. Any other text that is not a dialect
    // throws, unlike readCount, which falls back to 0.
    if (text.empty()) return kDefaultSqlDialect;
    if (const std::optional<int> dialect = sqlDialectFromText(text)) return *dialect;
    throw ConfigError(key + ": " + sqlDialectError(text));
}

std::string readCharset(const IniFile& ini, int n) {
    const std::string key = registrationKey(kCharsetKeyPrefix, n);
    const std::string text = readTrimmed(ini, key);
    if (text.empty()) return std::string(kDefaultCharset);
    // The stored name is canonical: "utf8" returns "UTF8".
    if (std::optional<std::string> charset = registrationCharsetFromName(text)) return *charset;
    throw ConfigError(key + ": " + charsetError(text));
}

}  // namespace

std::optional<int> sqlDialectFromText(std::string_view text) {
    const std::string t = trimmed(std::string(text));
    // Only exactly "1" or "3" after trimming is accepted; "01" and "3.0" are refused.
    if (t == "1") return 1;
    if (t == "3") return 3;
    return std::nullopt;
}

std::optional<std::string> registrationCharsetFromName(std::string_view name) {
    const std::string t = trimmed(std::string(name));
    for (std::string_view charset : kRegistrationCharsets)
        if (equalsIgnoreCase(charset, t)) return std::string(charset);
    return std::nullopt;
}

std::string sqlDialectError(std::string_view value) {
    return "the SQL dialect must be 1 or 3, not \"" + std::string(value) + "\"";
}

std::string charsetError(std::string_view value) {
    return "the character set must be NONE, UTF8 or WIN1251, not \"" + std::string(value) + "\"";
}

std::string registrationKey(std::string_view prefix, int n) {
    return std::string(prefix) + std::to_string(n);
}

std::string registrationDayKey(std::string_view prefix, int n, int day) {
    return registrationKey(prefix, n) + "_" + std::to_string(day);
}

std::string encodeStoredPassword(std::string_view password, std::string_view key) {
    // An empty password gains no suffix and is stored as an empty value, which the decoder maps
    // back to empty.
    if (password.empty()) return {};
    // Character k of the suffix mixes kPasswordPadding[k] with character k of the text
    // as extended so far, so short passwords reuse the suffix itself.
    std::string extended(password);
    for (size_t k = 0; k < kPasswordPadding.size(); ++k)
        extended += static_cast<char>(kPasswordPadding[k] ^ extended[k]);
    // false selects the letter form rather than hexadecimal.
    return password_cipher::encrypt(extended, key, false);
}

std::string decodeStoredPassword(std::string_view stored, std::string_view key) {
    if (stored.empty()) return {};
    // A form that cannot be unpacked throws CipherError here, before the suffix check.
    std::string extended = password_cipher::decrypt(stored, key, false);
    // What the encoder appends is a function of the text before it: a stored
    // form read with another key than it was written with, or damaged, almost
    // never decodes to a text that carries its own suffix.
    const size_t length = extended.size() - std::min(extended.size(), kPasswordPadding.size());
    // A non-empty stored form must hold at least one password character.
    bool carriesSuffix = length > 0;
    for (size_t k = 0; carriesSuffix && k < kPasswordPadding.size(); ++k)
        carriesSuffix = extended[length + k] == static_cast<char>(kPasswordPadding[k] ^ extended[k]);
    if (!carriesSuffix)
        throw password_cipher::CipherError(
            "it does not decode to a stored password (it was stored with another key, or it is damaged)");
    // Drops the suffix, leaving the password.
    extended.resize(length);
    return extended;
}

DateTime readTimeOfDay(const IniFile& ini, std::string_view section, std::string_view key,
                       std::string_view defaultText) {
    if (std::optional<DateTime> time = parseTimeOfDay(ini.readString(section, key, defaultText)))
        return *time;
    // A stored text that does not parse falls back to the default text. If that does not parse
    // either, the result is a default-constructed DateTime.
    return parseTimeOfDay(defaultText).value_or(DateTime{});
}

std::optional<StoredRegistration> readRegistration(const IniFile& ini, int n, std::string_view key) {
    StoredRegistration registration;
    registration.dbPath = ini.readString(kDatabasesSection, registrationKey(kDbPathKeyPrefix, n), "");
    registration.login = ini.readString(kDatabasesSection, registrationKey(kUserKeyPrefix, n), "");
    const std::string optionsKey = registrationKey(kOptionsKeyPrefix, n);
    try {
        registration.password = decodeStoredPassword(ini.readString(kDatabasesSection, optionsKey, ""), key);
    } catch (const password_cipher::CipherError& e) {
        throw ConfigError("The stored password " + optionsKey + " cannot be decoded: " + e.what());
    }
    // An empty path marks the end of the list; callers step n from 0 until this returns nothing.
    if (registration.dbPath.empty()) return std::nullopt;

    // Seven days, index 0 being Sunday, each with its own start and end key and default.
    for (int day = 0; day < 7; ++day) {
        registration.workTime[day] = {
            readTimeOfDay(ini, kDatabasesSection, registrationDayKey(kWeekDayStartKeyPrefix, n, day),
                          kDefaultWeekDayStart),
            readTimeOfDay(ini, kDatabasesSection, registrationDayKey(kWeekDayEndKeyPrefix, n, day),
                          kDefaultWeekDayEnd)};
    }
    registration.keepConnected = readFlag(ini, kDatabasesSection, registrationKey(kKeepConnectedKeyPrefix, n));
    // Out-of-range or malformed counts read as 0, which means keep everything or set no bound.
    registration.keepLogDays =
        readCount(ini, kDatabasesSection, registrationKey(kKeepLogDaysKeyPrefix, n), kMaxKeepLogDays);
    registration.maxParallelRuns =
        readCount(ini, kDatabasesSection, registrationKey(kMaxParallelRunsKeyPrefix, n), kMaxParallelRunsLimit);
    // These two throw ConfigError naming the key, unlike the lenient readers above.
    registration.sqlDialect = readSqlDialect(ini, n);
    registration.charset = readCharset(ini, n);
    return registration;
}

void writeRegistration(IniFile& ini, int n, const StoredRegistration& registration, std::string_view key) {
    ini.writeString(kDatabasesSection, registrationKey(kDbPathKeyPrefix, n), registration.dbPath);
    ini.writeString(kDatabasesSection, registrationKey(kUserKeyPrefix, n), registration.login);
    ini.writeString(kDatabasesSection, registrationKey(kOptionsKeyPrefix, n),
                    encodeStoredPassword(registration.password, key));
    for (int day = 0; day < 7; ++day) {
        ini.writeString(kDatabasesSection, registrationDayKey(kWeekDayStartKeyPrefix, n, day),
                        formatTimeOfDay(registration.workTime[day].timeFrom));
        ini.writeString(kDatabasesSection, registrationDayKey(kWeekDayEndKeyPrefix, n, day),
                        formatTimeOfDay(registration.workTime[day].timeTo));
    }
    // Off and zero values write nothing, so a stale key left in ini would survive. composeDocument
    // erases the section before calling this.
    if (registration.keepConnected)
        ini.writeString(kDatabasesSection, registrationKey(kKeepConnectedKeyPrefix, n), "1");
    if (registration.keepLogDays != 0)
        ini.writeString(kDatabasesSection, registrationKey(kKeepLogDaysKeyPrefix, n),
                        std::to_string(registration.keepLogDays));
    if (registration.maxParallelRuns != 0)
        ini.writeString(kDatabasesSection, registrationKey(kMaxParallelRunsKeyPrefix, n),
                        std::to_string(registration.maxParallelRuns));
    if (registration.sqlDialect != kDefaultSqlDialect)
        ini.writeString(kDatabasesSection, registrationKey(kSqlDialectKeyPrefix, n),
                        std::to_string(registration.sqlDialect));
    if (registration.charset != kDefaultCharset)
        ini.writeString(kDatabasesSection, registrationKey(kCharsetKeyPrefix, n), registration.charset);
}

int reencodeStoredPasswords(IniFile& ini, std::string_view oldKey, std::string_view newKey) {
    // All writes go to a copy, and ini is replaced only at the end, so a throw from the lambda
    // leaves the caller's ini untouched.
    IniFile changed = ini;
    int count = 0;
    const auto reencode = [&](std::string_view section, const std::string& key, const std::string& name) {
        // Reads from the original ini, which is not written before the final move.
        const std::string stored = ini.readString(section, key, "");
        try {
            // A value newKey already decodes is skipped, so a second run changes nothing. An empty
            // value decodes to empty and is skipped too.
            decodeStoredPassword(stored, newKey);
            return;
        } catch (const password_cipher::CipherError&) {
        }
        try {
            // Decodes with oldKey and encodes with newKey. A CipherError here means neither key
            // decodes the value.
            changed.writeString(section, key, encodeStoredPassword(decodeStoredPassword(stored, oldKey), newKey));
            ++count;
        } catch (const password_cipher::CipherError& e) {
            throw ConfigError("The stored password " + name + " cannot be decoded: " + e.what());
        }
    };
    // Stops at the first empty DBPath_, the same end-of-list rule readRegistration uses.
    for (int n = 0; !ini.readString(kDatabasesSection, registrationKey(kDbPathKeyPrefix, n), "").empty(); ++n) {
        const std::string optionsKey = registrationKey(kOptionsKeyPrefix, n);
        reencode(kDatabasesSection, optionsKey, optionsKey);
    }
    // The account of the mail defaults, stored the same way.
    if (!ini.readString(kMailDefaultsSection, kMailDefaultsPasswordKey, "").empty())
        reencode(kMailDefaultsSection, std::string(kMailDefaultsPasswordKey),
                 "[" + std::string(kMailDefaultsSection) + "] " + std::string(kMailDefaultsPasswordKey));
    ini = std::move(changed);
    // Counts only the passwords rewritten, not those skipped.
    return count;
}

}  // namespace tavrix
