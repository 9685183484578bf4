#pragma once

#include <cstdlib>
#include <string>

namespace tavrix::tools {

// The Firebird login of the tools: ISC_USER (SYSDBA when unset or empty) and
// ISC_PASSWORD, never the command line, where every user of the machine could
// read it.
struct Login {
    std::string user;
    std::string password;
};

inline Login loginFromEnvironment() {
    auto variable = [](const char* name, const char* fallback) {
        const char* value = std::getenv(name);
        return std::string(value && *value ? value : fallback);
    };
    return {variable("ISC_USER", "SYSDBA"), variable("ISC_PASSWORD", "")};
}

}  // namespace tavrix::tools
