/*
 * Opens the registration file, connects to registered databases, and warns about values the
 * service would not read as written. openRegistrations first checks that every stored password can
 * be decoded. It refuses when the store is to be changed; otherwise it reads through a copy with
 * those passwords blanked. It records the affected registration numbers in file-level state, so
 * connectRegistration later refuses those registrations with a message on how to set the password
 * again. The connect timeout comes from the process-wide option if set, else from [Server]
 * ConnectTimeout, else 15 seconds. File-level flags keep two kinds of warning to one per process.
 */
#include "ctl/registrations.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "common/errors.h"
#include "common/text.h"
#include "config/cipher_key.h"
#include "config/config_types.h"
#include "config/file_lock.h"
#include "config/password_cipher.h"
#include "config/registration.h"
#include "config/time_of_day.h"
#include "ctl/interrupt.h"
#include "fb/query.h"
#include "fb/transaction.h"

namespace tavrix::ctl {

namespace {

// As the service reads [Server] ConnectTimeout.
constexpr std::chrono::seconds kDefaultConnectTimeout{15};
constexpr long kLongestConnectTimeout = 3600;

// Empty until setConnectTimeoutOption sets it; once set, it takes precedence over the file and is
// returned as given, without the range check below.
std::optional<std::chrono::seconds> connectTimeoutOption;
bool namedFileRequired = false;
bool unreadableValuesWarned = false;  // once, though a command may read the file twice
bool connectTimeoutWarned = false;    // once, not for every database of the agenda

}  // namespace

// The deleter of DatabaseConnection: it tells the interrupt watcher to forget the connection
// before the object is deleted.
void ReleaseConnection::operator()(fb::Database* db) const {
    Interrupts::forgetConnection(*db);
    std::default_delete<fb::Database>()(db);
}

void setConnectTimeoutOption(std::optional<std::chrono::seconds> timeout) {
    connectTimeoutOption = timeout;
}

std::chrono::seconds connectTimeoutOf(const RegistrationStore& store, std::ostream* warnings) {
    if (connectTimeoutOption) return *connectTimeoutOption;
    const std::string text = trimmed(store.document().readString("Server", "ConnectTimeout", ""));
    // An absent or blank value gives the default with no warning.
    if (text.empty()) return kDefaultConnectTimeout;
    char* end = nullptr;
    errno = 0;
    const long seconds = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a number from 1 to 3600: "30s", "0" and "4000" all fall back to 15
    // seconds with a single warning.
    if (errno == 0 && end && *end == '\0' && seconds >= 1 && seconds <= kLongestConnectTimeout)
        return std::chrono::seconds(seconds);
    // A null warnings stream silences the warning and leaves the flag unset, so a later caller
    // with a stream can still warn.
    if (warnings && !connectTimeoutWarned) {
        connectTimeoutWarned = true;
        *warnings << "warning: ConnectTimeout=" << text
                  << " in section [Server] is not a number of seconds from 1 to " << kLongestConnectTimeout
                  << "; " << kDefaultConnectTimeout.count() << " is used\n";
    }
    return kDefaultConnectTimeout;
}

void requireNamedFile(bool named) {
    namedFileRequired = named;
}

// For each registration below `registrations`, checks the seven days' start and end times, the
// keep-connected flag and two counts. Only keys present in the file are checked; an absent key
// takes the reader's default and is not warned about.
std::vector<std::string> unreadableValueWarnings(const IniFile& ini, int registrations) {
    std::vector<std::string> warnings;
    const auto warn = [&](const std::string& key, const std::string& value, const std::string& what,
                          const std::string& used) {
        warnings.push_back(key + "=" + value + " in section [" + std::string(kDatabasesSection) +
                           "] is not " + what + "; " + used + " is used");
    };
    for (int n = 0; n < registrations; ++n) {
        for (int day = 0; day < 7; ++day) {
            for (const auto& [prefix, fallback] : {std::pair{kWeekDayStartKeyPrefix, kDefaultWeekDayStart},
                                                   std::pair{kWeekDayEndKeyPrefix, kDefaultWeekDayEnd}}) {
                const std::string key = registrationDayKey(prefix, n, day);
                if (!ini.valueExists(kDatabasesSection, key)) continue;
                const std::string value = ini.readString(kDatabasesSection, key, "");
                if (!parseTimeOfDay(value)) warn(key, value, "a time of day (HH:MM)", std::string(fallback));
            }
        }
        // As the reader takes them: the whole text a number, else the default.
        const auto wholeNumber = [](const std::string& text) -> std::optional<long> {
            char* end = nullptr;
            errno = 0;
            const long value = std::strtol(text.c_str(), &end, 10);
            // Text such as "12x" or "" fails; a negative number passes here and is range-checked
            // by checkCount.
            if (text.empty() || errno != 0 || *end != '\0') return std::nullopt;
            return value;
        };
        const std::string flagKey = registrationKey(kKeepConnectedKeyPrefix, n);
        if (ini.valueExists(kDatabasesSection, flagKey)) {
            const std::string flag = ini.readString(kDatabasesSection, flagKey, "");
            // The flag accepts any whole number, for example 5; only text that is not a number is
            // warned about.
            if (!wholeNumber(flag)) warn(flagKey, flag, "a whole number (0 off, 1 on)", "0 (off)");
        }
        const auto checkCount = [&](std::string_view prefix, long most, const std::string& expected,
                                    const std::string& fallback) {
            const std::string key = registrationKey(prefix, n);
            if (!ini.valueExists(kDatabasesSection, key)) return;
            const std::string text = ini.readString(kDatabasesSection, key, "");
            const std::optional<long> value = wholeNumber(text);
            // Outside 0 to the given maximum, for example a KeepLogDays of -1, gives a warning
            // naming the expected range and the fallback.
            if (!value || *value < 0 || *value > most) warn(key, text, expected, fallback);
        };
        checkCount(kKeepLogDaysKeyPrefix, kMaxKeepLogDays,
                   "a number of days from 0 to " + std::to_string(kMaxKeepLogDays), "0 (keep all)");
        checkCount(kMaxParallelRunsKeyPrefix, kMaxParallelRunsLimit,
                   "a number of runs from 0 to " + std::to_string(kMaxParallelRunsLimit),
                   "0 (no bound of its own)");
    }
    return warnings;
}

std::vector<int> undecodablePasswords(const IniFile& ini) {
    const std::string key = cipherKey();
    std::vector<int> found;
    // As the reader goes: up to the first registration without a path, whose password it reads too.
    for (int n = 0;; ++n) {
        try {
            // Called only for the CipherError it may throw; the decoded text is discarded, and
            // other exceptions propagate.
            decodeStoredPassword(ini.readString(kDatabasesSection, registrationKey(kOptionsKeyPrefix, n), ""),
                                 key);
        } catch (const password_cipher::CipherError&) {
            found.push_back(n);
        }
        if (ini.readString(kDatabasesSection, registrationKey(kDbPathKeyPrefix, n), "").empty()) break;
    }
    return found;
}

std::string undecodablePasswordMessage(const std::filesystem::path& iniFile, int n) {
    const std::string number = std::to_string(n);
    return "the stored password " + registrationKey(kOptionsKeyPrefix, n) + " of " + iniFile.string() +
           " cannot be decoded (it was stored with another key, or it is damaged): set it again with "
           "'tavrixctl db edit " +
           number +
           " --password-prompt', or after a new key file run 'tavrixctl db rekey "
           "--old-key-file OLD'";
}

// Rewrites registration n's password only when it is among the undecodable ones, and returns
// whether it did. The list is rebuilt from the file as read under the lock, so a password that
// another writer has already reset is left as it is.
bool mendStoredPassword(const std::filesystem::path& iniFile, int n, const std::string& password) {
    // Read, changed and written under the writers' lock, as every save of the file is.
    const FileLock lock(lockFileNameOf(iniFile), std::chrono::seconds(10));
    IniFile ini(iniFile);
    const std::vector<int> undecodable = undecodablePasswords(ini);
    if (std::find(undecodable.begin(), undecodable.end(), n) == undecodable.end()) return false;
    ini.writeString(kDatabasesSection, registrationKey(kOptionsKeyPrefix, n),
                    encodeStoredPassword(password, cipherKey()));
    ini.updateFile();
    return true;
}

namespace {

// Registrations read without their passwords (by number), for connectRegistration to refuse.
std::vector<int> passwordsNotRead;
std::filesystem::path passwordsNotReadFile;

// The registrations of the file, its undecodable passwords read as empty: the
// store is read from a copy without them in a private folder, which is
// removed at once. Such a store is never saved.
std::unique_ptr<RegistrationStore> storeWithoutPasswords(const std::filesystem::path& iniFile,
                                                         const std::vector<int>& undecodable) {
    IniFile copy(iniFile);
    // Only the in-memory copy is changed; the registration file itself is not written.
    for (int n : undecodable) copy.writeString(kDatabasesSection, registrationKey(kOptionsKeyPrefix, n), "");
    std::string folderTemplate = (std::filesystem::temp_directory_path() / "tavrixctl-XXXXXX").string();
    // mkdtemp replaces the X's with a unique name and creates the folder, giving a fresh path each
    // time.
    if (!::mkdtemp(folderTemplate.data()))
        throw ConfigError("cannot make a temporary folder to read " + iniFile.string());
    const std::filesystem::path folder = folderTemplate;
    std::unique_ptr<RegistrationStore> store;
    try {
        {
            std::ofstream out(folder / "Tavrix.ini", std::ios::binary);
            out << copy.toText();
        }
        store = std::make_unique<RegistrationStore>(folder / "Tavrix.ini");
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        throw;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    // Replaces any earlier list, so only the most recently opened file's refusals are remembered.
    passwordsNotRead = undecodable;
    passwordsNotReadFile = iniFile;
    return store;
}

}  // namespace

std::unique_ptr<RegistrationStore> openRegistrations(const std::filesystem::path& iniFile, bool creating,
                                                     bool toChange) {
    std::error_code ignored;
    // When a named file is required, a missing file is an error except when creating. Otherwise a
    // missing file goes straight to RegistrationStore.
    if (namedFileRequired && !creating && !std::filesystem::exists(iniFile, ignored))
        throw UserError(iniFile.string() + " does not exist ('tavrixctl db add --ini " + iniFile.string() +
                        "' creates it)");
    try {
        std::unique_ptr<RegistrationStore> store;
        if (std::filesystem::exists(iniFile, ignored)) {
            const std::vector<int> undecodable = undecodablePasswords(IniFile(iniFile));
            // A store that is to be changed is refused outright; the message names only the first
            // undecodable registration.
            if (!undecodable.empty() && toChange)
                throw ConfigError(undecodablePasswordMessage(iniFile, undecodable.front()));
            if (!undecodable.empty()) store = storeWithoutPasswords(iniFile, undecodable);
        }
        if (!store) store = std::make_unique<RegistrationStore>(iniFile);
        // As the manager keeps them: every registration on the one server and protocol.
        store->setSyncItems(true);
        // Only the first open in a process prints these warnings.
        if (!unreadableValuesWarned) {
            unreadableValuesWarned = true;
            for (const std::string& warning : unreadableValueWarnings(store->document(), store->count()))
                std::cerr << "warning: " << iniFile.string() << ": " << warning << "\n";
        }
        return store;
    } catch (const std::exception& e) {
        const std::string message = e.what();
        // The configuration's own errors name the file already.
        if (message.find(iniFile.string()) != std::string::npos) throw;
        throw ConfigError("cannot read " + iniFile.string() + ": " + message);
    }
}

Registration& registrationNumber(const RegistrationStore& store, int n,
                                 const std::filesystem::path& iniFile) {
    if (n < 0 || n >= store.count()) {
        // For example, with three registrations and n = 5, the message ends "has registrations 0
        // to 2".
        const std::string have = store.count() == 0 ? "has no registrations"
                                 : store.count() == 1
                                     ? "has only registration 0"
                                     : "has registrations 0 to " + std::to_string(store.count() - 1);
        throw UserError("no registration " + std::to_string(n) + ": " + iniFile.string() + " " + have);
    }
    return store.at(n);
}

std::string registrationLabel(const Registration& registration) {
    return "database " + std::to_string(registration.index()) + " (" + registration.fullPath() + ")";
}

DatabaseConnection connectRegistration(const Registration& registration, const std::string& label) {
    const RegistrationStore& store = registration.store();
    // Refused before any connect attempt, because such a registration's password was read as
    // empty.
    if (std::find(passwordsNotRead.begin(), passwordsNotRead.end(), registration.index()) !=
        passwordsNotRead.end())
        throw UserError("cannot connect to " + label + ": " +
                        undecodablePasswordMessage(passwordsNotReadFile, registration.index()));
    // Without a name the client library reports only an I/O error on a strange path.
    if (store.protocol() != DbProtocol::Local && store.server().empty())
        throw UserError("cannot connect to " + label +
                        ": no Firebird server name (set it with 'tavrixctl db edit N --server NAME')");
    // Held by DatabaseConnection from the start, so its deleter runs on every way out. The watcher
    // knows of the connection before connect is called.
    DatabaseConnection db(std::make_unique<fb::Database>().release());
    Interrupts::watchConnection(*db);
    db->setConnectTimeout(connectTimeoutOf(store, &std::cerr));
    db->setCharset("UTF8");
    db->setSqlDialect(3);
    db->setDatabaseName(registration.fullPath());
    db->setUser(registration.login());
    db->setPassword(registration.password());
    try {
        db->connect();
    } catch (const std::exception& e) {
        // When an interrupt is pending, the original exception propagates without the "cannot
        // connect" wrapping.
        if (Interrupts::interrupted()) throw;
        throw UserError("cannot connect to " + label + ": " + e.what());
    }
    return db;
}

DatabaseConnection connectRegistration(const RegistrationStore& store, int n,
                                       const std::filesystem::path& iniFile) {
    const Registration& registration = registrationNumber(store, n, iniFile);
    return connectRegistration(registration, registrationLabel(registration));
}

DatabaseTraits databaseTraits(fb::Database& db) {
    // A read-only, read-committed transaction with nowait is used for one query and committed once
    // the two values are taken.
    fb::Transaction tr(db, {"read", "read_committed", "rec_version", "nowait"});
    tr.start();
    fb::Query q(db, tr);
    q.setSql(
        "select M.MON$SQL_DIALECT, trim(coalesce(D.RDB$CHARACTER_SET_NAME, 'NONE')) "
        "from MON$DATABASE M cross join RDB$DATABASE D");
    q.execute();
    DatabaseTraits traits;
    traits.sqlDialect = q.field(0).asInt();
    traits.charset = q.field(1).asString();
    q.close();
    tr.commit();
    return traits;
}

std::vector<std::string> traitWarnings(const Registration& registration, const DatabaseTraits& traits) {
    std::vector<std::string> warnings;
    const std::string edit = "tavrixctl db edit " + std::to_string(registration.index());
    if (registration.sqlDialect() != traits.sqlDialect)
        warnings.push_back("the database is in SQL dialect " + std::to_string(traits.sqlDialect) +
                           ", the registration runs its tasks in dialect " +
                           std::to_string(registration.sqlDialect()) + " (" + edit + " --dialect " +
                           std::to_string(traits.sqlDialect) + ")");
    // NONE and OCTETS store bytes as given: any connection character set suits them.
    const bool anyFits = traits.charset == "NONE" || traits.charset == "OCTETS";
    if (!anyFits && registration.charset() != traits.charset) {
        std::string warning = "the database's default character set is " + traits.charset +
                              ", the registration connects with " + registration.charset();
        // The edit command is suggested only when registrationCharsetFromName accepts the
        // database's character set name.
        if (registrationCharsetFromName(traits.charset))
            warning += " (" + edit + " --charset " + traits.charset + ")";
        warnings.push_back(warning);
    }
    return warnings;
}

std::string missingTablesMessage(int n) {
    return "database " + std::to_string(n) +
           " has no scheduler tables yet: create them with 'tavrixctl db create-tables " + std::to_string(n) +
           "'";
}

}  // namespace tavrix::ctl
