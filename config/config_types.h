#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/date_time.h"

// Names and types shared by the manager and the service for the
// configuration file Tavrix.ini.

inline constexpr std::string_view ININame = "Tavrix.ini";
inline constexpr std::string_view ServerSection = "Server";
inline constexpr std::string_view DatabasesSection = "Databases";

// Mixed into every stored password before it is encoded; its length is the
// length of the suffix that the reader drops.
inline constexpr std::string_view AddPass = "N/-7#P9K";
static_assert(AddPass.size() == 8);

// Keys of the section Server.
inline constexpr std::string_view ServerKey = "Server";
inline constexpr std::string_view ProtocolKey = "Protocol";

// Key prefixes of the section Databases: prefix + n, or prefix + n + "_" + d.
inline constexpr std::string_view DBPathKeyPrefix = "DBPath_";
inline constexpr std::string_view UserKeyPrefix = "User_";
inline constexpr std::string_view OptionsKeyPrefix = "Options_";
inline constexpr std::string_view WeekDayStartKeyPrefix = "WeekDayStart_";
inline constexpr std::string_view WeekDayEndKeyPrefix = "WeekDayEnd_";

// Window of a day whose keys are absent (or do not convert).
inline constexpr std::string_view DefaultWeekDayStart = "10:00";
inline constexpr std::string_view DefaultWeekDayEnd = "19:00";

// Day names, index 0 = Sunday .. 6 = Saturday, as in the keys of the file.
inline constexpr std::array<std::string_view, 7> WeekDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                             "Thursday", "Friday", "Saturday"};

// Connection protocol shared by all registrations.
enum class DBProtocol : uint8_t { TCP = 0, NetBEUI = 1, SPX = 2, Local = 3 };

// What a Protocol name that matches none of the four reads as: a protocol
// outside the enumeration, with which connection strings are not composed.
inline constexpr DBProtocol InvalidDBProtocol = static_cast<DBProtocol>(0xFF);

inline constexpr std::array<std::string_view, 4> DBProtocolNames = {"TCP", "NetBEUI", "SPX", "Local"};

constexpr bool IsValidDBProtocol(DBProtocol protocol) {
    return static_cast<uint8_t>(protocol) < DBProtocolNames.size();
}

// "TCP", "NetBEUI", "SPX" or "Local"; empty for a protocol outside the four.
constexpr std::string_view DBProtocolName(DBProtocol protocol) {
    return IsValidDBProtocol(protocol) ? DBProtocolNames[static_cast<uint8_t>(protocol)] : std::string_view{};
}

// The protocol of a name, ASCII letter case ignored; nothing when it matches none.
constexpr std::optional<DBProtocol> DBProtocolFromName(std::string_view name) {
    const auto lower = [](char ch) {
        return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    };
    for (size_t i = 0; i < DBProtocolNames.size(); ++i) {
        const std::string_view candidate = DBProtocolNames[i];
        if (candidate.size() != name.size()) continue;
        bool same = true;
        for (size_t k = 0; k < name.size() && same; ++k) same = lower(candidate[k]) == lower(name[k]);
        if (same) return static_cast<DBProtocol>(i);
    }
    return std::nullopt;
}

// One weekday's working window: the database is served while
// TimeFrom <= time of day < TimeTo; an end not after the start is empty.
struct TTimeInterval {
    DateTime TimeFrom;
    DateTime TimeTo;
    friend constexpr bool operator==(const TTimeInterval&, const TTimeInterval&) = default;
};
