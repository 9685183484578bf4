#include "config/registration.h"

#include "config/exceptions.h"
#include "config/time_of_day.h"
#include "config/unit_s_coder.h"

std::string RegistrationKey(std::string_view prefix, int n) {
    return std::string(prefix) + std::to_string(n);
}

std::string RegistrationDayKey(std::string_view prefix, int n, int day) {
    return RegistrationKey(prefix, n) + "_" + std::to_string(day);
}

std::string EncodeStoredPassword(std::string_view password, std::string_view key) {
    if (password.empty()) return {};
    // Character k of the suffix mixes AddPass[k] with character k of the text
    // as extended so far, so short passwords reuse the suffix itself.
    std::string extended(password);
    for (size_t k = 0; k < AddPass.size(); ++k) extended += static_cast<char>(AddPass[k] ^ extended[k]);
    return UnitSCoder::SCoderEncrypt(extended, key, false);
}

std::string DecodeStoredPassword(std::string_view stored, std::string_view key) {
    std::string extended = UnitSCoder::SCoderDecrypt(stored, key, false);
    if (extended.size() <= AddPass.size()) return {};
    extended.resize(extended.size() - AddPass.size());
    return extended;
}

DateTime ReadTimeOfDay(const IniFile& ini, std::string_view section, std::string_view key,
                       std::string_view defaultText) {
    if (std::optional<DateTime> time = ParseTimeOfDay(ini.ReadString(section, key, defaultText)))
        return *time;
    return ParseTimeOfDay(defaultText).value_or(DateTime{});
}

std::optional<TRegistration> ReadRegistration(const IniFile& ini, int n, std::string_view key) {
    TRegistration registration;
    registration.DBPath = ini.ReadString(DatabasesSection, RegistrationKey(DBPathKeyPrefix, n), "");
    registration.Login = ini.ReadString(DatabasesSection, RegistrationKey(UserKeyPrefix, n), "");
    const std::string optionsKey = RegistrationKey(OptionsKeyPrefix, n);
    try {
        registration.Password = DecodeStoredPassword(ini.ReadString(DatabasesSection, optionsKey, ""), key);
    } catch (const UnitSCoder::ESCoderError& e) {
        throw EOperationError("The stored password " + optionsKey + " cannot be decoded: " + e.what());
    }
    if (registration.DBPath.empty()) return std::nullopt;

    for (int day = 0; day < 7; ++day) {
        registration.WorkTime[day] = {
            ReadTimeOfDay(ini, DatabasesSection, RegistrationDayKey(WeekDayStartKeyPrefix, n, day),
                          DefaultWeekDayStart),
            ReadTimeOfDay(ini, DatabasesSection, RegistrationDayKey(WeekDayEndKeyPrefix, n, day),
                          DefaultWeekDayEnd)};
    }
    return registration;
}

void WriteRegistration(IniFile& ini, int n, const TRegistration& registration, std::string_view key) {
    ini.WriteString(DatabasesSection, RegistrationKey(DBPathKeyPrefix, n), registration.DBPath);
    ini.WriteString(DatabasesSection, RegistrationKey(UserKeyPrefix, n), registration.Login);
    ini.WriteString(DatabasesSection, RegistrationKey(OptionsKeyPrefix, n),
                    EncodeStoredPassword(registration.Password, key));
    for (int day = 0; day < 7; ++day) {
        ini.WriteString(DatabasesSection, RegistrationDayKey(WeekDayStartKeyPrefix, n, day),
                        FormatTimeOfDay(registration.WorkTime[day].TimeFrom));
        ini.WriteString(DatabasesSection, RegistrationDayKey(WeekDayEndKeyPrefix, n, day),
                        FormatTimeOfDay(registration.WorkTime[day].TimeTo));
    }
}
