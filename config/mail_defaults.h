#pragma once

#include <string_view>

#include "common/text.h"
#include "config/config_types.h"
#include "config/ini_file.h"

namespace tavrix {

// The keys of section [Mail] (see the service's settings for what each does).
inline constexpr std::string_view kMailServerKey = "Server";
inline constexpr std::string_view kMailPortKey = "Port";
inline constexpr std::string_view kMailTlsKey = "TLS";
inline constexpr std::string_view kMailSenderKey = "Sender";
inline constexpr std::string_view kMailLoginKey = "Login";
inline constexpr std::string_view kMailPasswordKey = kMailDefaultsPasswordKey;

// What section [Mail] of Tavrix.ini gives the tasks that leave their own
// e-mail settings empty: the SMTP server (with its login, for a task that
// names no account either) and the sender. The service sends through them;
// the manager and tavrixctl save such a task without those fields.
struct MailDefaultsGiven {
    bool server = false;
    bool sender = false;
};

inline MailDefaultsGiven mailDefaultsGiven(const IniFile& ini) {
    return {!trimmed(ini.readString(kMailDefaultsSection, kMailServerKey, "")).empty(),
            !trimmed(ini.readString(kMailDefaultsSection, kMailSenderKey, "")).empty()};
}

}  // namespace tavrix
