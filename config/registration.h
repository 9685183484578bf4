#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/date_time.h"
#include "config/config_types.h"
#include "config/ini_file.h"

namespace tavrix {

// SQL dialects a registration may name: 1 (the default, what older
// registrations were served with) or 3.
inline constexpr int kDefaultSqlDialect = 1;
// Connection character sets a registration may name; NONE (the default)
// passes text through as the bytes stored.
inline constexpr std::string_view kDefaultCharset = "NONE";
inline constexpr std::array<std::string_view, 3> kRegistrationCharsets = {"NONE", "UTF8", "WIN1251"};

// The dialect given, or nothing when it is neither 1 nor 3.
std::optional<int> sqlDialectFromText(std::string_view text);
// The character set's name as stored (upper case), or nothing when it is
// none of kRegistrationCharsets (letter case ignored).
std::optional<std::string> registrationCharsetFromName(std::string_view name);
// Why a dialect or character set is refused, for messages: names the value and what is allowed.
std::string sqlDialectError(std::string_view value);
std::string charsetError(std::string_view value);

// One database registration as the section Databases stores it, and the
// rules for reading and writing it, shared by the manager and the service.
struct StoredRegistration {
    std::string dbPath;
    std::string login;
    std::string password;                  // in clear
    std::array<TimeInterval, 7> workTime;  // index 0 = Sunday
    // Each task runner keeps its connection between runs instead of
    // connecting for every run.
    bool keepConnected = false;
    // Run-log rows older than this many days are deleted once a day; 0 keeps
    // every row.
    int keepLogDays = 0;
    // Runs of the database going at once, at most; 0 sets no bound of its
    // own (the service's bound holds for every database).
    int maxParallelRuns = 0;
    // The SQL dialect and the character set the service connects with.
    int sqlDialect = kDefaultSqlDialect;
    std::string charset = std::string(kDefaultCharset);

    friend bool operator==(const StoredRegistration&, const StoredRegistration&) = default;
};

// "KeepConnected_2": written only when on, so that a file saved without the
// setting stays as it was; absent, or a value other than a non-zero whole
// number, reads as off.
inline constexpr std::string_view kKeepConnectedKeyPrefix = "KeepConnected_";
// "KeepLogDays_2": written only when not 0; absent, or a value that is not a
// whole number from 0 to kMaxKeepLogDays, reads as 0 (keep everything).
inline constexpr std::string_view kKeepLogDaysKeyPrefix = "KeepLogDays_";
inline constexpr int kMaxKeepLogDays = 36500;
// "MaxParallelRuns_2": written only when not 0; absent, or a value that is
// not a whole number from 0 to kMaxParallelRunsLimit, reads as 0 (no bound
// of the database's own).
inline constexpr std::string_view kMaxParallelRunsKeyPrefix = "MaxParallelRuns_";
inline constexpr int kMaxParallelRunsLimit = 10000;
// "SqlDialect_2" and "Charset_2": written only when not the default; absent
// or empty, they read as the default. Any other value than those allowed
// makes the registration unreadable (ConfigError naming the key), since
// serving it with another dialect or character set than meant would run its
// tasks differently or store its text wrongly.
inline constexpr std::string_view kSqlDialectKeyPrefix = "SqlDialect_";
inline constexpr std::string_view kCharsetKeyPrefix = "Charset_";

// "DBPath_2", "WeekDayEnd_2_6".
std::string registrationKey(std::string_view prefix, int n);
std::string registrationDayKey(std::string_view prefix, int n, int day);

// The stored form of a password: a non-empty password is extended by eight
// characters derived from kPasswordPadding, then encoded with the key in the letter
// form; an empty password is stored as an empty text.
std::string encodeStoredPassword(std::string_view password, std::string_view key);
// The password of a stored form; empty for an empty form. Throws
// password_cipher::CipherError when the form cannot be read, or when what it
// decodes to does not end in the eight characters that the encoder derives
// from the password: the form was written with another key, or is damaged.
std::string decodeStoredPassword(std::string_view stored, std::string_view key);

// The time of day of a key; a value that is absent or does not convert
// gives the default text converted.
DateTime readTimeOfDay(const IniFile& ini, std::string_view section, std::string_view key,
                       std::string_view defaultText);

// Registration n of the section Databases, or nothing when its DBPath_ value
// is empty, which ends the list. Throws ConfigError, naming the key, when
// the stored password cannot be decoded or the dialect or character set is
// not one allowed.
std::optional<StoredRegistration> readRegistration(const IniFile& ini, int n, std::string_view key);

// Writes registration n: DBPath_, User_, Options_, then for each day the start
// and end key, then KeepConnected_ when on, KeepLogDays_ and MaxParallelRuns_ when not 0, SqlDialect_ and Charset_
// when not the default. Times are written "hh:nn".
void writeRegistration(IniFile& ini, int n, const StoredRegistration& registration, std::string_view key);

// Encodes the stored password of every registration of ini, and the one of
// the mail defaults ([Mail] Password), again, from
// oldKey to newKey (when the key file is made or replaced); a password that
// newKey already decodes is left as it is, so that a second run changes
// nothing. Returns how many were encoded again. Throws ConfigError, naming
// the key, for a password that neither key decodes; ini is then unchanged.
int reencodeStoredPasswords(IniFile& ini, std::string_view oldKey, std::string_view newKey);

}  // namespace tavrix
