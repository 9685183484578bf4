#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "config/registration_store.h"
#include "fb/database.h"
#include "tasks/scheduler_tables.h"

namespace tavrix::ctl {

// The registrations of the file. A missing file reads as none; a file that
// cannot be read is an error naming it.
std::unique_ptr<RegistrationStore> openRegistrations(const std::filesystem::path& iniFile);

// Registration n; an error naming the file and the numbers it has otherwise.
Registration& registrationNumber(const RegistrationStore& store, int n, const std::filesystem::path& iniFile);

// A connection to registration n's database, as the manager makes it, but in
// UTF-8, the terminal's character set. Errors name the registration.
std::unique_ptr<fb::Database> connectRegistration(const RegistrationStore& store, int n,
                                                  const std::filesystem::path& iniFile);
std::unique_ptr<fb::Database> connectRegistration(const Registration& registration, const std::string& label);

// What the database itself is: its SQL dialect and default character set.
struct DatabaseTraits {
    int sqlDialect = 0;
    std::string charset;
};
DatabaseTraits databaseTraits(fb::Database& db);

// Warnings, one a line, when the registration connects otherwise than the
// database is made for (another dialect; another character set than the
// database's default, unless that is NONE or OCTETS), each with the command
// that mends it.
std::vector<std::string> traitWarnings(const Registration& registration, const DatabaseTraits& traits);

// "database 2 (localhost:/data/x.fdb)": how errors name a registration.
std::string registrationLabel(const Registration& registration);

// The message for a registration whose database lacks the scheduler tables:
// it tells what to do ("tavrixctl db create-tables N").
std::string missingTablesMessage(int n);

// Runs work on registration n's database; the server's error about a missing
// scheduler table becomes missingTablesMessage(n).
template <typename Work>
auto onSchedulerTables(int n, Work&& work) {
    try {
        return work();
    } catch (const std::exception& e) {
        if (isMissingSchedulerTable(e)) throw UserError(missingTablesMessage(n));
        throw;
    }
}

}  // namespace tavrix::ctl
