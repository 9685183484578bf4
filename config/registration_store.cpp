/*
 * Holds the editable list of database registrations read from an IniFile, with the server name and
 * protocol they share, and saves them back through a three-way merge. RegistrationStore owns each
 * Registration through unique_ptr, so references survive reordering of the vector. Each
 * registration points back to its store, takes a fresh id from nextId_ and keeps in savedIndex_
 * the stored entry it was read as. While syncItems_ is on, keepInStep forces every registration's
 * server and protocol to the store's. saveData locks the file, merges changes made on disk since
 * loading, writes the composed document, then rereads it as the new baseline.
 */
#include "config/registration_store.h"

#include <algorithm>

#include "common/errors.h"
#include "config/cipher_key.h"
#include "config/connection_string.h"
#include "config/file_lock.h"
#include "config/registration.h"

namespace tavrix {

namespace {

void checkDayIndex(int day) {
    // Days 0 to 6 match the seven entries of workTime.
    if (day < 0 || day > 6) throw UserError(std::string(kDayIndexErrorMessage));
}

// Blank as the reader of the file trims it.
bool isBlankText(std::string_view text) {
    // Only these four characters count as blank; a line end makes the text non-blank. An empty
    // text counts as blank.
    return std::all_of(text.begin(), text.end(),
                       [](char ch) { return ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f'; });
}

// "registration 2 (/data/a.fdb, user ALICE)", for the messages of a merge.
std::string describe(const StoredRegistration& stored, int n) {
    return "registration " + std::to_string(n) + " (" + stored.dbPath + ", user " + stored.login + ")";
}

// Stops at the first registration with an empty path. Throws ConfigError when a password does not
// decode with key.
std::vector<StoredRegistration> readRegistrations(const IniFile& document, const std::string& key) {
    std::vector<StoredRegistration> stored;
    for (int n = 0;; ++n) {
        std::optional<StoredRegistration> registration = readRegistration(document, n, key);
        if (!registration) return stored;
        stored.push_back(std::move(*registration));
    }
}

std::string storedProtocolText(const IniFile& document) {
    // A file without a Protocol key reads as the name of TCP.
    return document.readString(kServerSection, kProtocolKey, dbProtocolName(DbProtocol::TCP));
}

}  // namespace

// --- Registration ---

Registration::Registration(ConstructionKey, RegistrationStore& store, int id) : store_(&store), id_(id) {}

int Registration::index() const {
    // Found by address in the store's list, by linear search.
    return store_->indexOf(*this);
}

void Registration::setServer(std::string_view value) {
    server_ = value;
    // Each change to a part rebuilds fullPath_. If buildFullPath gives nothing, fullPath_ keeps
    // its old text.
    composeFullPath();
}

void Registration::setProtocol(DbProtocol value) {
    protocol_ = value;
    composeFullPath();
}

void Registration::setKeepLogDays(int days) {
    if (days < 0 || days > kMaxKeepLogDays)
        throw ConfigError("Days of run history to keep must be between 0 (keep all) and " +
                          std::to_string(kMaxKeepLogDays) + ", not " + std::to_string(days));
    keepLogDays_ = days;
}

void Registration::setMaxParallelRuns(int runs) {
    if (runs < 0 || runs > kMaxParallelRunsLimit)
        throw ConfigError("Runs at once must be between 0 (no bound of its own) and " +
                          std::to_string(kMaxParallelRunsLimit) + ", not " + std::to_string(runs));
    maxParallelRuns_ = runs;
}

void Registration::setSqlDialect(int dialect) {
    // The number is checked through its text, so only 1 and 3 pass; any other value throws and
    // leaves the dialect unchanged.
    if (!sqlDialectFromText(std::to_string(dialect))) throw ConfigError(sqlDialectError(std::to_string(dialect)));
    sqlDialect_ = dialect;
}

void Registration::setCharset(std::string_view charset) {
    std::optional<std::string> name = registrationCharsetFromName(charset);
    if (!name) throw ConfigError(charsetError(charset));
    // Keeps the canonical name, so "win1251" is stored as "WIN1251" and compares equal to what the
    // reader returns.
    charset_ = std::move(*name);
}

void Registration::setDbPath(std::string_view value) {
    dbPath_ = value;
    composeFullPath();
}

void Registration::setFullPath(std::string_view value) {
    // Split first: a string that cannot be split must not cost the registration its path.
    ConnectionParts parts = splitFullPath(value);
    fullPath_ = value;
    protocol_ = parts.protocol;
    server_ = std::move(parts.server);
    dbPath_ = std::move(parts.dbPath);
}

void Registration::changed() {
    // Re-applies the store's server and protocol when syncing is on.
    store_->keepInStep(*this);
}

void Registration::composeFullPath() {
    if (std::optional<std::string> fullPath = buildFullPath(server_, protocol_, dbPath_))
        fullPath_ = std::move(*fullPath);
}

StoredRegistration Registration::storedForm() const {
    // The values follow the field order of StoredRegistration, from dbPath through charset.
    return {dbPath_,       login_,          password_,   workTime_, keepConnected_,
            keepLogDays_, maxParallelRuns_, sqlDialect_, charset_};
}

void Registration::assign(const StoredRegistration& stored) {
    // Goes through the setters, so values are validated (the range checks may throw ConfigError)
    // and the full path is rebuilt from the current server and protocol.
    setDbPath(stored.dbPath);
    setLogin(stored.login);
    setPassword(stored.password);
    // The work times have no setter and are taken as they are.
    workTime_ = stored.workTime;
    setKeepConnected(stored.keepConnected);
    setKeepLogDays(stored.keepLogDays);
    setMaxParallelRuns(stored.maxParallelRuns);
    setSqlDialect(stored.sqlDialect);
    setCharset(stored.charset);
}

TimeInterval getWorkTime(const Registration& registration, int day) {
    // The free accessors check the day before indexing the array of seven.
    checkDayIndex(day);
    return registration.workTime_[day];
}

void setWorkTime(Registration& registration, int day, const TimeInterval& interval) {
    checkDayIndex(day);
    registration.workTime_[day] = interval;
}

// --- RegistrationStore ---

RegistrationStore::RegistrationStore(const std::filesystem::path& fileName) : iniFile_(fileName) {
    // The file is read at once, so a ConfigError from a registration that cannot be read escapes
    // the constructor.
    loadData();
}

Registration& RegistrationStore::add() {
    Registration& registration = *registrations_.emplace_back(
        std::make_unique<Registration>(Registration::ConstructionKey{}, *this, nextId_++));
    // A new registration adopts the store's server and protocol when syncing is on.
    keepInStep(registration);
    return registration;
}

Registration& RegistrationStore::at(int index) const {
    checkIndex(index);
    // The reference stays valid until this registration is removed or the store cleared, since the
    // object lives on the heap.
    return *registrations_[static_cast<size_t>(index)];
}

Registration* RegistrationStore::findById(int id) const {
    auto it = std::find_if(registrations_.begin(), registrations_.end(),
                           [id](const auto& registration) { return registration->id() == id; });
    return it == registrations_.end() ? nullptr : it->get();
}

int RegistrationStore::indexOf(const Registration& registration) const {
    auto it = std::find_if(registrations_.begin(), registrations_.end(),
                           [&](const auto& p) { return p.get() == &registration; });
    return it == registrations_.end() ? -1 : static_cast<int>(it - registrations_.begin());
}

void RegistrationStore::remove(int index) {
    checkIndex(index);
    // Destroys the registration; pointers and references to it then dangle.
    registrations_.erase(registrations_.begin() + index);
}

void RegistrationStore::clear() {
    registrations_.clear();
}

void RegistrationStore::setServer(std::string_view value) {
    server_ = value;
    // Updates every registration even when syncing is off.
    for (const auto& registration : registrations_) registration->setServer(value);
}

void RegistrationStore::setProtocol(DbProtocol value) {
    protocol_ = value;
    for (const auto& registration : registrations_) registration->setProtocol(value);
}

void RegistrationStore::setSyncItems(bool value) {
    syncItems_ = value;
    // Turning syncing off leaves each registration's server and protocol as they are; turning it
    // on overwrites them.
    if (!value) return;
    for (const auto& registration : registrations_) {
        registration->setProtocol(protocol_);
        registration->setServer(server_);
    }
}

void RegistrationStore::keepInStep(Registration& registration) {
    if (!syncItems_) return;
    // Returning early avoids rebuilding the full path when nothing differs.
    if (registration.protocol() == protocol_ && registration.server() == server_) return;
    registration.setProtocol(protocol_);
    registration.setServer(server_);
}

void RegistrationStore::loadData() {
    const std::string key = cipherKey();
    setServer(iniFile_.readString(kServerSection, kServerKey, ""));
    // An unrecognised name becomes kInvalidDbProtocol. protocolText and composeDocument then keep
    // the file's own text.
    setProtocol(dbProtocolFromName(storedProtocolText(iniFile_)).value_or(kInvalidDbProtocol));
    clear();
    saved_.clear();
    for (int n = 0;; ++n) {
        std::optional<StoredRegistration> stored = readRegistration(iniFile_, n, key);
        if (!stored) break;
        Registration& registration = add();
        registration.assign(*stored);
        // Links the registration to saved_[n], the snapshot that takeOverChangesOf compares
        // against.
        registration.savedIndex_ = n;
        saved_.push_back(std::move(*stored));
    }
}

void RegistrationStore::reload() {
    // Rereads the file and drops every unsaved change. Ids continue from nextId_, so old ids are
    // not handed out again.
    iniFile_ = IniFile(iniFile_.fileName());
    loadData();
}

void RegistrationStore::checkIndex(int index) const {
    // Valid indices run from 0 to count() - 1.
    if (index < 0 || index >= count())
        throw ConfigError("Registration index " + std::to_string(index) + " is out of range (" +
                          std::to_string(count()) + " registrations)");
}

void RegistrationStore::checkPathsBeforeSave() const {
    for (const auto& registration : registrations_) {
        // The reader takes an empty path for the end of the list and would
        // silently drop this registration and every one after it.
        if (isBlankText(registration->dbPath()))
            throw ConfigError(
                "The database registration with ID " + std::to_string(registration->id()) +
                " has no database path. Enter the path or delete the registration, then save again.");
    }
}

std::string RegistrationStore::protocolText() const {
    // A protocol name that was not recognised when reading stays as it was.
    return isValidDbProtocol(protocol_) ? std::string(dbProtocolName(protocol_)) : storedProtocolText(iniFile_);
}

// A three-way merge: what was read (iniFile_, saved_), what is on disk now
// (current) and what this store holds. A registration is known on disk by its
// stored values, since the file gives it no identity besides its number,
// which removals elsewhere change: one whose values are no longer there was
// changed or removed there.
std::vector<std::string> RegistrationStore::takeOverChangesOf(const IniFile& current) {
    // Read with the current key; a password stored with another key throws ConfigError here.
    const std::vector<StoredRegistration> theirs = readRegistrations(current, cipherKey());
    std::vector<std::string> notes;
    std::vector<std::string> clashes;

    const auto mergeValue = [&](const std::string& what, const std::string& read, const std::string& there,
                                const std::string& here) -> std::optional<std::string> {
        // Read "A" with disk "B": here "A" takes "B" with a note, here "C" is a clash, and here
        // "B" needs nothing.
        if (there == read || there == here) return std::nullopt;
        if (here != read) {
            clashes.push_back("The " + what + " was changed to \"" + there + "\" there and to \"" + here +
                              "\" here.");
            return std::nullopt;
        }
        notes.push_back("The " + what + " was changed to \"" + there + "\".");
        return there;
    };
    const std::optional<std::string> theirServer =
        mergeValue("server name", iniFile_.readString(kServerSection, kServerKey, ""),
                   current.readString(kServerSection, kServerKey, ""), server_);
    const std::optional<std::string> theirProtocol =
        mergeValue("protocol", storedProtocolText(iniFile_), storedProtocolText(current), protocolText());

    // Which registration read is still on disk, and where.
    std::vector<int> savedOfTheirs(theirs.size(), -1);
    std::vector<bool> stillThere(saved_.size(), false);
    for (size_t i = 0; i < saved_.size(); ++i) {
        for (size_t j = 0; j < theirs.size(); ++j) {
            if (savedOfTheirs[j] < 0 && theirs[j] == saved_[i]) {
                savedOfTheirs[j] = static_cast<int>(i);
                stillThere[i] = true;
                break;
            }
        }
    }
    // mine[i] is the live registration read as saved_[i], or null when it was removed here.
    std::vector<Registration*> mine(saved_.size(), nullptr);
    for (const auto& registration : registrations_)
        if (registration->savedIndex_ >= 0) mine[static_cast<size_t>(registration->savedIndex_)] = registration.get();

    for (size_t i = 0; i < saved_.size(); ++i) {
        // Entries still on disk need no action, and neither do those removed here.
        if (stillThere[i] || !mine[i]) continue;
        const std::string name = describe(saved_[i], static_cast<int>(i));
        // A local copy still as read is dropped, since the disk's changed version, if any, comes
        // back below as an added entry.
        if (mine[i]->storedForm() != saved_[i]) {
            clashes.push_back("The " + name + " was changed or removed there and changed here.");
        } else {
            notes.push_back("The " + name + " was changed or removed there.");
        }
    }
    if (!clashes.empty()) {
        std::string message = "\"" + iniFile_.fileName().string() +
                              "\" was changed by another program since it was read here, and its changes "
                              "clash with those made here:";
        for (const std::string& clash : clashes) message += "\n" + clash;
        message += "\nNothing was saved. Read the file again to see what it holds now, then make the changes again.";
        // Thrown before any member changes, so the store stays as it was and nothing is written.
        throw SaveConflictError(message);
    }

    // Nothing clashes: the file's order, each registration read as changed
    // here, then those added here. From now on the file as it is counts as read.
    std::vector<std::unique_ptr<Registration>> merged;
    // Moves the owning pointer out and leaves a null slot in registrations_, which the final loop
    // skips.
    const auto takeOver = [&](Registration* registration, int savedIndex) {
        auto it = std::find_if(registrations_.begin(), registrations_.end(),
                               [&](const auto& p) { return p.get() == registration; });
        registration->savedIndex_ = savedIndex;
        merged.push_back(std::move(*it));
    };
    if (theirServer) setServer(*theirServer);
    if (theirProtocol) setProtocol(dbProtocolFromName(*theirProtocol).value_or(kInvalidDbProtocol));
    for (size_t j = 0; j < theirs.size(); ++j) {
        if (savedOfTheirs[j] >= 0) {
            // A disk entry whose local counterpart was removed here is dropped: the local removal
            // wins.
            if (Registration* registration = mine[static_cast<size_t>(savedOfTheirs[j])])
                takeOver(registration, static_cast<int>(j));
            continue;
        }
        // Disk entries with no match, added or changed there, become new registrations with fresh
        // ids.
        auto added = std::make_unique<Registration>(Registration::ConstructionKey{}, *this, nextId_++);
        added->assign(theirs[j]);
        added->savedIndex_ = static_cast<int>(j);
        // Runs after assign, so syncing overrides the server and protocol that assign built.
        keepInStep(*added);
        merged.push_back(std::move(added));
        notes.push_back("The " + describe(theirs[j], static_cast<int>(j)) + " was added there.");
    }
    for (auto& registration : registrations_)
        if (registration && registration->savedIndex_ < 0) merged.push_back(std::move(registration));
    registrations_ = std::move(merged);
    // The disk state becomes the baseline, so the next save does not merge the same changes again.
    iniFile_ = current;
    saved_ = theirs;
    return notes;
}

IniFile RegistrationStore::composeDocument(const IniFile& base) const {
    const std::string key = cipherKey();
    // Starting from base keeps the sections and keys this store does not manage.
    IniFile document = base;
    document.writeString(kServerSection, kServerKey, server_);
    // A protocol name that was not recognised when reading stays in the file as it was.
    if (isValidDbProtocol(protocol_))
        document.writeString(kServerSection, kProtocolKey, dbProtocolName(protocol_));
    // Erasing the section keeps stale numbered keys from surviving, such as those of a removed
    // last registration or of an option turned off.
    document.eraseSection(kDatabasesSection);
    // Written in list order, renumbered 0 to count() - 1.
    for (int n = 0; n < count(); ++n)
        writeRegistration(document, n, registrations_[static_cast<size_t>(n)]->storedForm(), key);
    return document;
}

// What was written counts as read, as the next reader will read it.
void RegistrationStore::rememberSaved() {
    // Rereads from iniFile_, already the written document, so each registration matches what the
    // next reader will get, such as canonical names and formatted times.
    saved_ = readRegistrations(iniFile_, cipherKey());
    for (int n = 0; n < count() && n < static_cast<int>(saved_.size()); ++n) {
        Registration& registration = *registrations_[static_cast<size_t>(n)];
        registration.assign(saved_[static_cast<size_t>(n)]);
        registration.savedIndex_ = n;
    }
}

std::vector<std::string> RegistrationStore::saveData() {
    // Checked before locking or reading, so nothing is written when any path is blank.
    checkPathsBeforeSave();
    // The lock is held through the read, the merge and the write, and is released on return or
    // throw.
    const FileLock lock(lockFileNameOf(iniFile_.fileName()), lockWait_);
    const IniFile current(iniFile_.fileName());
    std::vector<std::string> notes;
    // Merges only when the disk text differs from what was read. A SaveConflictError stops the
    // save here.
    if (current.toText() != iniFile_.toText()) notes = takeOverChangesOf(current);
    // Composed over the current file, so keys written there by other programs in other sections
    // survive.
    IniFile document = composeDocument(current);
    document.updateFile();
    // iniFile_ must hold the written document before rememberSaved reads from it.
    iniFile_ = std::move(document);
    rememberSaved();
    return notes;
}

}  // namespace tavrix
