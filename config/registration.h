#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/date_time.h"
#include "config/config_types.h"
#include "config/ini_file.h"

// One database registration as the section Databases stores it, and the
// rules for reading and writing it, shared by the manager and the service.
struct TRegistration {
    std::string DBPath;
    std::string Login;
    std::string Password;                   // in clear
    std::array<TTimeInterval, 7> WorkTime;  // index 0 = Sunday
};

// "DBPath_2", "WeekDayEnd_2_6".
std::string RegistrationKey(std::string_view prefix, int n);
std::string RegistrationDayKey(std::string_view prefix, int n, int day);

// The stored form of a password: a non-empty password is extended by eight
// characters derived from AddPass, then encoded with the key in the letter
// form; an empty password is stored as an empty text.
std::string EncodeStoredPassword(std::string_view password, std::string_view key);
// The password of a stored form; empty when the decoded text has eight
// characters or fewer. Throws UnitSCoder::ESCoderError when it cannot be read.
std::string DecodeStoredPassword(std::string_view stored, std::string_view key);

// The time of day of a key; a value that is absent or does not convert
// gives the default text converted.
DateTime ReadTimeOfDay(const IniFile& ini, std::string_view section, std::string_view key,
                       std::string_view defaultText);

// Registration n of the section Databases, or nothing when its DBPath_ value
// is empty, which ends the list. Throws EOperationError, naming the key, when
// the stored password cannot be decoded.
std::optional<TRegistration> ReadRegistration(const IniFile& ini, int n, std::string_view key);

// Writes registration n: DBPath_, User_, Options_, then for each day the start
// and end key. Times are written "hh:nn".
void WriteRegistration(IniFile& ini, int n, const TRegistration& registration, std::string_view key);
