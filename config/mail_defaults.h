#pragma once

#include "common/text.h"
#include "config/config_types.h"
#include "config/ini_file.h"

namespace tavrix {

// What section [Mail] of Tavrix.ini gives the tasks that leave their own
// e-mail settings empty: the SMTP server (with its login, for a task that
// names no account either) and the sender. The service sends through them;
// the manager and tavrixctl save such a task without those fields.
struct MailDefaultsGiven {
    bool server = false;
    bool sender = false;
};

inline MailDefaultsGiven mailDefaultsGiven(const IniFile& ini) {
    return {!trimmed(ini.readString(kMailDefaultsSection, "Server", "")).empty(),
            !trimmed(ini.readString(kMailDefaultsSection, "Sender", "")).empty()};
}

}  // namespace tavrix
