// tavrixctl db: the registrations of Tavrix.ini, their connection test and
// the scheduler tables of their databases.
#include <algorithm>
#include <iostream>

#include "common/errors.h"
#include "common/text.h"
#include "config/cipher_key.h"
#include "config/ini_file.h"
#include "config/registration.h"
#include "config/registration_store.h"
#include "config/time_of_day.h"
#include "ctl/command.h"
#include "ctl/output.h"
#include "ctl/password_input.h"
#include "ctl/registrations.h"
#include "ctl/window_option.h"
#include "fb/query.h"
#include "fb/transaction.h"
#include "schema/schema_installer.h"

namespace tavrix::ctl {

namespace {

namespace fs = std::filesystem;

// Without --script, createTables looks for this file in context.programDir.
constexpr char kScriptFileName[] = "Script.Zql";

// The options of add and edit; add needs --path and --login.
std::vector<OptionRule> registrationOptions() {
    // Shared by add and edit. readChanges reads --window through arguments.values, so every
    // occurrence counts, and reads the rest through value, intValue or has.
    return {
        {"path", "PATH", "the database file (or alias) on the server"},
        {"server", "NAME", "the Firebird server of every registration"},
        {"protocol", "NAME", "TCP, NetBEUI, SPX or Local, for every registration"},
        {"login", "USER", "the Firebird user"},
        {"password-stdin", "", "read the password from the first line of standard input"},
        {"password-env", "NAME", "read the password from the environment variable NAME"},
        {"password-prompt", "",
         "ask for the password on the terminal (what add does when no source is given)"},
        {"window", "DAYS=FROM-TO", "working window, e.g. mon-fri=08:00-20:00 or sat,sun=off", true},
        {"keep-connected", "", "task runners keep their connections between runs"},
        {"no-keep-connected", "", "task runners connect for every run"},
        {"keep-log-days", "DAYS", "days of run history the service keeps (0 keeps all)"},
        {"max-parallel", "N",
         "runs of the database going at once, at most (0: no bound of its own; the service's holds)"},
        {"dialect", "N", "the SQL dialect the service runs the tasks in: 1 (the default) or 3"},
        {"charset", "NAME", "the connection character set: NONE (the default), UTF8 or WIN1251"},
    };
}

// One member per weekday, named by the lower-cased kWeekDays entry, each with from, to and open.
// open is true only when from is earlier than to: 08:00-20:00 gives true, and equal or reversed
// times give false.
JsonValue windowsJson(const Registration& registration) {
    JsonValue windows = JsonValue::object();
    for (int day = 0; day < 7; ++day) {
        const TimeInterval window = getWorkTime(registration, day);
        JsonValue entry = JsonValue::object();
        entry.set("from", formatTimeOfDay(window.timeFrom));
        entry.set("to", formatTimeOfDay(window.timeTo));
        entry.set("open", window.timeFrom < window.timeTo);
        windows.set(toLowerAscii(kWeekDays[day]), std::move(entry));
    }
    return windows;
}

// The same seven intervals, indexed 0 to 6 like kWeekDays, for describeWindows to turn into the
// text column.
std::array<TimeInterval, 7> windowsOf(const Registration& registration) {
    std::array<TimeInterval, 7> windows;
    for (int day = 0; day < 7; ++day) windows[day] = getWorkTime(registration, day);
    return windows;
}

// 0 keeps all run history, so the column shows "all"; 30 shows "30".
std::string keepLogDaysText(const JsonValue& row) {
    const int64_t days = row["keep_log_days"].asInt();
    return days == 0 ? std::string("all") : std::to_string(days);
}

// 0 means the database sets no bound of its own and the service's holds, shown as "-".
std::string maxParallelRunsText(const JsonValue& row) {
    const int64_t runs = row["max_parallel_runs"].asInt();
    return runs == 0 ? std::string("-") : std::to_string(runs);
}

// Rows also carry server, protocol, path and the windows object, which have no column of their
// own.
int listRegistrations(Context& context, const Arguments&) {
    const auto store = openRegistrations(context.iniFile);
    Listing listing({{"n", "N"},
                     {"connection", "DATABASE"},
                     {"login", "LOGIN"},
                     {"keep_connected", "KEEP CONNECTED"},
                     {"keep_log_days", "KEEP LOG DAYS", "-", keepLogDaysText},
                     {"max_parallel_runs", "RUNS AT ONCE", "-", maxParallelRunsText},
                     {"sql_dialect", "DIALECT"},
                     {"charset", "CHARSET"},
                     {"windows_text", "WORKING WINDOWS"}});
    // Registrations are numbered from 0 in store order, the same N the other db commands take as
    // operand.
    for (int n = 0; n < store->count(); ++n) {
        const Registration& registration = store->at(n);
        JsonValue& row = listing.addRow();
        row.set("n", n);
        row.set("server", registration.server());
        row.set("protocol", std::string(dbProtocolName(registration.protocol())));
        row.set("path", registration.dbPath());
        row.set("connection", registration.fullPath());
        row.set("login", registration.login());
        row.set("keep_connected", registration.keepConnected());
        row.set("keep_log_days", registration.keepLogDays());
        row.set("max_parallel_runs", registration.maxParallelRuns());
        row.set("sql_dialect", registration.sqlDialect());
        row.set("charset", registration.charset());
        row.set("windows_text", describeWindows(windowsOf(registration)));
        row.set("windows", windowsJson(registration));
    }
    // Only the text form replaces an empty table with a sentence; with --json the empty listing
    // still goes through listing.print.
    if (!context.json && listing.empty()) {
        context.out << "No registrations in " << context.iniFile.string() << ".\n";
        return kExitSuccess;
    }
    listing.print(context.out, context.json);
    return kExitSuccess;
}

// Besides the names dbProtocolFromName accepts, "TCP/IP" in any case means TCP. Any other text is
// a usage error that quotes it.
DbProtocol protocolOption(const std::string& name) {
    if (const std::optional<DbProtocol> protocol = dbProtocolFromName(name)) return *protocol;
    if (equalsIgnoreCase(name, "TCP/IP")) return DbProtocol::TCP;
    throw UsageError("--protocol must be TCP, NetBEUI, SPX or Local, not \"" + name + "\"");
}

// Everything but the password, checked before anything changes.
struct RegistrationChanges {
    // Each optional stays empty when its option was absent, so applyChanges touches only what the
    // command line named.
    std::optional<std::string> path, server, login;
    std::optional<DbProtocol> protocol;
    std::vector<WindowSetting> windows;
    std::optional<bool> keepConnected;
    std::optional<int> keepLogDays;
    std::optional<int> maxParallelRuns;
    std::optional<int> sqlDialect;
    std::optional<std::string> charset;
    // Empty when no --password-* option was given: add then prompts, while edit keeps the stored
    // password.
    std::optional<SecretSource> passwordSource;
};

// passwordSource is not part of this test. editRegistration uses it to stop after mending a stored
// password when nothing else is to change.
bool onlyThePassword(const RegistrationChanges& changes) {
    return !changes.path && !changes.server && !changes.login && !changes.protocol &&
           changes.windows.empty() && !changes.keepConnected && !changes.keepLogDays && !changes.maxParallelRuns &&
           !changes.sqlDialect &&
           !changes.charset;
}

// Every option is parsed and checked here before the store is opened or a secret read, so a usage
// error leaves the ini file as it was.
RegistrationChanges readChanges(const Arguments& arguments) {
    RegistrationChanges changes;
    changes.path = arguments.value("path");
    // A path of spaces only counts as empty.
    if (changes.path && trimSpace(*changes.path).empty()) throw UsageError("--path must not be empty");
    changes.server = arguments.value("server");
    changes.login = arguments.value("login");
    if (const auto protocol = arguments.value("protocol")) changes.protocol = protocolOption(*protocol);
    for (const std::string& option : arguments.values("window"))
        changes.windows.push_back(parseWindowOption(option));
    // Both flags together are refused rather than letting one of them win.
    if (arguments.has("keep-connected") && arguments.has("no-keep-connected"))
        throw UsageError("give --keep-connected or --no-keep-connected, not both");
    if (arguments.has("keep-connected")) changes.keepConnected = true;
    if (arguments.has("no-keep-connected")) changes.keepConnected = false;
    // The ranges are 0 to kMaxKeepLogDays and 0 to kMaxParallelRunsLimit, where 0 keeps all
    // history or sets no bound of the database's own.
    changes.keepLogDays = arguments.intValue("keep-log-days", 0, kMaxKeepLogDays);
    changes.maxParallelRuns = arguments.intValue("max-parallel", 0, kMaxParallelRunsLimit);
    // An unknown dialect or charset name becomes a usage error that carries the helper's
    // explanation.
    if (const auto dialect = arguments.value("dialect")) {
        changes.sqlDialect = sqlDialectFromText(*dialect);
        if (!changes.sqlDialect) throw UsageError("--dialect: " + sqlDialectError(*dialect));
    }
    if (const auto charset = arguments.value("charset")) {
        changes.charset = registrationCharsetFromName(*charset);
        if (!changes.charset) throw UsageError("--charset: " + charsetError(*charset));
    }
    // This only records which password source was named; the secret is read later, after the
    // command has checked what it needs.
    changes.passwordSource = secretSourceOf(arguments, "password");
    return changes;
}

// Protocol and server are set on the store, not on the registration: per the option help they hold
// for every registration, so editing one changes them for all.
void applyChanges(RegistrationStore& store, Registration& registration, const RegistrationChanges& changes,
                  const std::optional<std::string>& password) {
    if (changes.protocol) store.setProtocol(*changes.protocol);
    if (changes.server) store.setServer(*changes.server);
    if (changes.path) registration.setDbPath(*changes.path);
    if (changes.login) registration.setLogin(*changes.login);
    if (password) registration.setPassword(*password);
    // The --window settings are applied in the order arguments.values gives them, so later ones
    // overwrite the days they share: mon-fri=08:00-20:00 then fri=off leaves Friday off.
    for (const WindowSetting& setting : changes.windows)
        for (int day : setting.days) setWorkTime(registration, day, setting.window);
    if (changes.keepConnected) registration.setKeepConnected(*changes.keepConnected);
    if (changes.keepLogDays) registration.setKeepLogDays(*changes.keepLogDays);
    if (changes.maxParallelRuns) registration.setMaxParallelRuns(*changes.maxParallelRuns);
    if (changes.sqlDialect) registration.setSqlDialect(*changes.sqlDialect);
    if (changes.charset) registration.setCharset(*changes.charset);
    registration.changed();
}

// An error whose message already names the ini file is rethrown as is, and any other is wrapped in
// a ConfigError that names it, so the file appears once in the message.
void save(Context& context, RegistrationStore& store, const std::string& what) {
    try {
        store.saveData();
    } catch (const std::exception& e) {
        const std::string message = e.what();
        if (message.find(context.iniFile.string()) != std::string::npos) throw;
        throw ConfigError("cannot save " + context.iniFile.string() + ": " + message);
    }
    context.out << what << " Restart the service for the change to take effect.\n";
}

// --path and --login are required, and the server is checked before the password is read, so a
// usage error never comes after a prompt.
int addRegistration(Context& context, const Arguments& arguments) {
    RegistrationChanges changes = readChanges(arguments);
    if (!changes.path) throw UsageError("'db add' needs --path");
    if (!changes.login) throw UsageError("'db add' needs --login");
    const auto store = openRegistrations(context.iniFile, true, true);
    // The new protocol if given, else the stored one. Only Local needs no server, so with TCP
    // stored, no server stored and no --server, add stops here.
    const DbProtocol protocol = changes.protocol.value_or(store->protocol());
    if (protocol != DbProtocol::Local && !changes.server && store->server().empty())
        throw UsageError("'db add' needs --server NAME: " + context.iniFile.string() +
                         " names no server yet");
    // With no password option add falls back to prompting, so a password never comes from the
    // command line itself.
    SecretSource prompt;
    prompt.prompt = true;
    prompt.optionPrefix = "password";
    const SecretSource source = changes.passwordSource.value_or(prompt);
    const std::string password = readSecret(source, "password", context.in);

    // The all-day windows are set before applyChanges, so any --window options then narrow them.
    Registration& registration = store->add();
    // A new registration is served all day long until its windows are narrowed, as the manager makes it.
    const TimeInterval allDay{DateTime::fromTime(0, 0), DateTime::fromTime(23, 59)};
    for (int day = 0; day < 7; ++day) setWorkTime(registration, day, allDay);
    applyChanges(*store, registration, changes, password);
    save(context, *store,
         "Added registration " + std::to_string(registration.index()) + ", " + registration.fullPath() + ".");
    return kExitSuccess;
}

int editRegistration(Context& context, const Arguments& arguments) {
    const int n = registrationOperand(arguments);
    RegistrationChanges changes = readChanges(arguments);
    // Called only for its check of n, and its result is discarded, so a bad N is reported before
    // any password is read.
    registrationNumber(*openRegistrations(context.iniFile), n, context.iniFile);
    std::optional<std::string> password;
    if (changes.passwordSource) password = readSecret(*changes.passwordSource, "password", context.in);
    // A new password mends a stored one that cannot be decoded; when it is the only change, that is all.
    if (password && mendStoredPassword(context.iniFile, n, *password) && onlyThePassword(changes)) {
        context.out << "Changed the password of registration " << n
                    << ". Restart the service for the change to take effect.\n";
        return kExitSuccess;
    }
    // Opened only after mendStoredPassword, so the store reads the ini file as that call left it.
    const auto store = openRegistrations(context.iniFile, false, true);
    Registration& registration = registrationNumber(*store, n, context.iniFile);
    applyChanges(*store, registration, changes, password);
    save(context, *store, "Changed registration " + std::to_string(n) + ", " + registration.fullPath() + ".");
    return kExitSuccess;
}

int removeRegistration(Context& context, const Arguments& arguments) {
    const int n = registrationOperand(arguments);
    registrationNumber(*openRegistrations(context.iniFile), n, context.iniFile);
    // A registration to remove needs no password: one that cannot be decoded goes with it.
    mendStoredPassword(context.iniFile, n, "");
    // Opened again after the mend, for the same reason as in edit.
    const auto store = openRegistrations(context.iniFile, false, true);
    const std::string name = registrationNumber(*store, n, context.iniFile).fullPath();
    store->remove(n);
    std::string what = "Removed registration " + std::to_string(n) + ", " + name + ".";
    // Numbers are positions. With three registrations, removing 1 leaves count 2 and 1 < 2, so the
    // old 2 becomes 1 and the note is added; removing 2 adds nothing.
    if (n < store->count()) what += " The registrations after it are numbered one less now.";
    save(context, *store, what);
    return kExitSuccess;
}

// Looks the table up by exact name in a short read-only, read-committed transaction. nowait makes
// a lock conflict fail at once instead of waiting, and the transaction is committed once the
// answer is read.
bool hasRelation(fb::Database& db, const std::string& name) {
    fb::Transaction tr(db, {"read", "read_committed", "rec_version", "nowait"});
    tr.start();
    fb::Query q(db, tr);
    q.setSql("select 1 from RDB$RELATIONS where RDB$RELATION_NAME = ?");
    q.param(0).setString(name);
    q.execute();
    const bool found = !q.eof();
    q.close();
    tr.commit();
    return found;
}

// Prints the connection result and database traits on out and trait warnings on err. Only a
// missing or outdated table set makes the exit status a failure.
int testRegistration(Context& context, const Arguments& arguments) {
    const int n = registrationOperand(arguments);
    const auto store = openRegistrations(context.iniFile);
    const Registration& registration = registrationNumber(*store, n, context.iniFile);
    const auto db = connectRegistration(registration, registrationLabel(registration));
    const DatabaseTraits traits = databaseTraits(*db);
    std::string tables;
    std::string tablesFailure;  // the service cannot serve the database as it is
    // SHD$TASKS is checked first, so a database lacking both tables reads as having none, not as
    // an older version.
    if (!hasRelation(*db, "SHD$TASKS")) {
        tables = "no scheduler tables yet (tavrixctl db create-tables " + std::to_string(n) + ")";
        tablesFailure = missingTablesMessage(n);
    } else if (!hasRelation(*db, "SHD$RUN_NOW")) {
        tables = "scheduler tables of an older version (tavrixctl db create-tables " + std::to_string(n) +
                 " upgrades them)";
        tablesFailure = "database " + std::to_string(n) +
                        " has scheduler tables of an older version: upgrade them with 'tavrixctl db "
                        "create-tables " +
                        std::to_string(n) + "'";
    } else {
        tables = "scheduler tables in place";
    }
    db->disconnect();
    context.out << registrationLabel(registration) << ": connected; " << tables << ".\n"
                << "The database is in SQL dialect " << traits.sqlDialect << ", default character set "
                << traits.charset << "; the registration connects in dialect " << registration.sqlDialect()
                << " with " << registration.charset() << ".\n";
    // Trait warnings never change the exit status.
    for (const std::string& warning : traitWarnings(registration, traits))
        context.err << "warning: " << warning << "\n";
    if (tablesFailure.empty()) return kExitSuccess;
    context.err << "tavrixctl db test: " << tablesFailure << "\n";
    return kExitFailure;
}

// The script is checked before the store is opened or the database connected. The error_code form
// makes a file that cannot be examined count as missing instead of throwing.
int createTables(Context& context, const Arguments& arguments) {
    const int n = registrationOperand(arguments);
    const fs::path script = arguments.value("script") ? fs::path(*arguments.value("script"))
                                                      : context.programDir / kScriptFileName;
    std::error_code error;
    if (!fs::is_regular_file(script, error))
        throw UserError("the schema script " + script.string() + " is missing");
    const auto store = openRegistrations(context.iniFile);
    const Registration& registration = registrationNumber(*store, n, context.iniFile);
    const auto db = connectRegistration(registration, registrationLabel(registration));
    // Any failure of the script becomes a UserError naming the registration and carrying the
    // original message.
    try {
        SchemaInstaller().runScript(*db, script.string());
    } catch (const std::exception& e) {
        throw UserError("creating the scheduler tables in " + registrationLabel(registration) +
                        " failed: " + e.what());
    }
    db->disconnect();
    context.out << registrationLabel(registration) << ": the scheduler's tables are in place.\n";
    return kExitSuccess;
}

// After a new key file: the stored passwords, encoded with the old key (the
// built-in one, or that of --old-key-file), are encoded with the key in force.
int rekeyPasswords(Context& context, const Arguments& arguments) {
    // The old key is read from --old-key-file or is the built-in one, and the new key is
    // cipherKey(). The ini file is edited directly rather than through the registration store.
    const std::string oldKey = arguments.value("old-key-file") ? cipherKeyFromFile(*arguments.value("old-key-file"))
                                                              : std::string(kDefaultCipherKey);
    const std::string newKey = cipherKey();
    IniFile ini(context.iniFile);
    const int count = reencodeStoredPasswords(ini, oldKey, newKey);
    // The file is written only when some password was re-encoded, so a count of 0 leaves it
    // untouched.
    if (count > 0) ini.updateFile();
    context.out << count << (count == 1 ? " stored password" : " stored passwords") << " of " << context.iniFile.string()
                << " encoded with the key in force.\n";
    return kExitSuccess;
}

}  // namespace

// Each entry gives the name, operand, help text, options, a flag that is true only for db list,
// and the handler. add and edit share one option list, while remove and test take none.
std::vector<Command> dbCommands() {
    const std::vector<OptionRule> options = registrationOptions();
    return {
        {"db list",
         "",
         "list the registrations, their logins and working windows",
         {},
         true,
         listRegistrations},
        {"db add", "", "register a database (the password never comes from the command line)", options, false,
         addRegistration},
        {"db edit", "N", "change registration N; what is not given stays", options, false, editRegistration},
        {"db remove",
         "N",
         "remove registration N (the database itself is not touched)",
         {},
         false,
         removeRegistration},
        {"db test",
         "N",
         "connect to registration N's database and look for the scheduler tables",
         {},
         false,
         testRegistration},
        {"db create-tables",
         "N",
         "create or upgrade the scheduler tables from Script.Zql",
         {{"script", "PATH", "the schema script (default: Script.Zql beside the program)"}},
         false,
         createTables},
        {"db rekey",
         "",
         "encode the stored passwords again with the key in force (after a new key file)",
         {{"old-key-file", "PATH", "the key file they were encoded with (default: the built-in key)"}},
         false,
         rekeyPasswords},
    };
}

}  // namespace tavrix::ctl
