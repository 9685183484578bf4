#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "config/registration_store.h"
#include "fb/database.h"
#include "tasks/scheduler_tables.h"

namespace tavrix::ctl {

// The registrations of the file; a file that cannot be read is an error
// naming it. A missing file reads as none where it is to be created
// (creating), or where it is the default one; a file named on the command
// line (see requireNamedFile) that does not exist is an error otherwise.
// Values of a registration that cannot be read, and are read as their
// defaults, are warned about on standard error, naming the key.
//
// A stored password that cannot be decoded (written with another key, or
// damaged) keeps no command from working with the other registrations: the
// registrations are read as if it were empty, and only a connection to that
// registration fails, saying how to set it again. A command that saves the
// file (toChange) needs every password, since the file is written anew: it
// fails naming the first one that cannot be decoded, unless the command
// mends it (see mendStoredPassword).
std::unique_ptr<RegistrationStore> openRegistrations(const std::filesystem::path& iniFile,
                                                     bool creating = false, bool toChange = false);

// The registrations (n of Options_n) whose stored password cannot be decoded.
std::vector<int> undecodablePasswords(const IniFile& ini);
// What to do about registration n's stored password that cannot be decoded.
std::string undecodablePasswordMessage(const std::filesystem::path& iniFile, int n);
// Writes registration n's stored password anew, in the file itself (empty:
// none), when it cannot be decoded, and returns true; false, writing nothing,
// when it can. One at a time, each such password can so be set again (db edit
// --password-*) or dropped with its registration (db remove), whatever the
// others are.
bool mendStoredPassword(const std::filesystem::path& iniFile, int n, const std::string& password);
// Set by the command line when --ini names the file.
void requireNamedFile(bool named);

// The warnings about values of registrations that cannot be read: each names
// the key and its value, and says that the default is used instead.
std::vector<std::string> unreadableValueWarnings(const IniFile& ini, int registrations);

// Registration n; an error naming the file and the numbers it has otherwise.
Registration& registrationNumber(const RegistrationStore& store, int n, const std::filesystem::path& iniFile);

// Destroys a connection after taking it out of the interrupt watcher's reach.
struct ReleaseConnection {
    void operator()(fb::Database* db) const;
};
using DatabaseConnection = std::unique_ptr<fb::Database, ReleaseConnection>;

// How long a connect waits for the server: --connect-timeout when given
// (set here by the command line), else [Server] ConnectTimeout of the file
// (whole seconds from 1 to 3600), else 15 seconds. A value of the file that
// cannot be read is warned about, naming the key, and the default taken.
void setConnectTimeoutOption(std::optional<std::chrono::seconds> timeout);
std::chrono::seconds connectTimeoutOf(const RegistrationStore& store, std::ostream* warnings = nullptr);

// A connection to registration n's database, as the manager makes it, but in
// UTF-8, the terminal's character set, and with the connect time-out. Ctrl-C
// and SIGTERM abort it (ctl/interrupt.h). Errors name the registration.
DatabaseConnection connectRegistration(const RegistrationStore& store, int n,
                                       const std::filesystem::path& iniFile);
DatabaseConnection connectRegistration(const Registration& registration, const std::string& label);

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
