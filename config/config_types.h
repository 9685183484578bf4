#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/date_time.h"
#include "common/text.h"

namespace tavrix {

// Names and types shared by the manager and the service for the
// configuration file Tavrix.ini.

inline constexpr std::string_view kIniFileName = "Tavrix.ini";
inline constexpr std::string_view kServerSection = "Server";
inline constexpr std::string_view kDatabasesSection = "Databases";

// Mixed into every stored password before it is encoded; its length is the
// length of the suffix that the reader drops.
inline constexpr std::string_view kPasswordPadding = "N/-7#P9K";
static_assert(kPasswordPadding.size() == 8);

// The section of the mail defaults and its stored password (in the form of
// the registrations' passwords); the service reads the section.
inline constexpr std::string_view kMailDefaultsSection = "Mail";
inline constexpr std::string_view kMailDefaultsPasswordKey = "Password";

// Keys of the section Server.
inline constexpr std::string_view kServerKey = "Server";
inline constexpr std::string_view kProtocolKey = "Protocol";

// Key prefixes of the section Databases: prefix + n, or prefix + n + "_" + d.
inline constexpr std::string_view kDbPathKeyPrefix = "DBPath_";
inline constexpr std::string_view kUserKeyPrefix = "User_";
inline constexpr std::string_view kOptionsKeyPrefix = "Options_";
inline constexpr std::string_view kWeekDayStartKeyPrefix = "WeekDayStart_";
inline constexpr std::string_view kWeekDayEndKeyPrefix = "WeekDayEnd_";

// Window of a day whose keys are absent (or do not convert).
inline constexpr std::string_view kDefaultWeekDayStart = "10:00";
inline constexpr std::string_view kDefaultWeekDayEnd = "19:00";

// Day names, index 0 = Sunday .. 6 = Saturday, as in the keys of the file.
inline constexpr std::array<std::string_view, 7> kWeekDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                              "Thursday", "Friday", "Saturday"};

// Connection protocol shared by all registrations.
enum class DbProtocol : uint8_t { TCP = 0, NetBEUI = 1, SPX = 2, Local = 3 };

// What a Protocol name that matches none of the four reads as: a protocol
// outside the enumeration, with which connection strings are not composed.
inline constexpr DbProtocol kInvalidDbProtocol = static_cast<DbProtocol>(0xFF);

inline constexpr std::array<std::string_view, 4> kDbProtocolNames = {"TCP", "NetBEUI", "SPX", "Local"};

constexpr bool isValidDbProtocol(DbProtocol protocol) {
    return static_cast<uint8_t>(protocol) < kDbProtocolNames.size();
}

// "TCP", "NetBEUI", "SPX" or "Local"; empty for a protocol outside the four.
constexpr std::string_view dbProtocolName(DbProtocol protocol) {
    return isValidDbProtocol(protocol) ? kDbProtocolNames[static_cast<uint8_t>(protocol)]
                                       : std::string_view{};
}

// The protocol of a name, ASCII letter case ignored; nothing when it matches none.
inline std::optional<DbProtocol> dbProtocolFromName(std::string_view name) {
    for (size_t i = 0; i < kDbProtocolNames.size(); ++i) {
        if (equalsIgnoreCase(kDbProtocolNames[i], name)) return static_cast<DbProtocol>(i);
    }
    return std::nullopt;
}

// One weekday's working window: the database is served while
// timeFrom <= time of day < timeTo; an end not after the start is empty.
struct TimeInterval {
    DateTime timeFrom;
    DateTime timeTo;
    friend constexpr bool operator==(const TimeInterval&, const TimeInterval&) = default;
};

}  // namespace tavrix
