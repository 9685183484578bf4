#include "config/registration_store.h"

#include <algorithm>

#include "common/errors.h"
#include "config/cipher_key.h"
#include "config/connection_string.h"
#include "config/registration.h"

namespace tavrix {

namespace {

void checkDayIndex(int day) {
    if (day < 0 || day > 6) throw UserError(std::string(kDayIndexErrorMessage));
}

// Blank as the reader of the file trims it.
bool isBlankText(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char ch) { return ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f'; });
}

}  // namespace

// --- Registration ---

Registration::Registration(ConstructionKey, RegistrationStore& store, int id) : store_(&store), id_(id) {}

int Registration::index() const {
    return store_->indexOf(*this);
}

void Registration::setServer(std::string_view value) {
    server_ = value;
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

void Registration::setSqlDialect(int dialect) {
    if (!sqlDialectFromText(std::to_string(dialect))) throw ConfigError(sqlDialectError(std::to_string(dialect)));
    sqlDialect_ = dialect;
}

void Registration::setCharset(std::string_view charset) {
    std::optional<std::string> name = registrationCharsetFromName(charset);
    if (!name) throw ConfigError(charsetError(charset));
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
    store_->keepInStep(*this);
}

void Registration::composeFullPath() {
    if (std::optional<std::string> fullPath = buildFullPath(server_, protocol_, dbPath_))
        fullPath_ = std::move(*fullPath);
}

TimeInterval getWorkTime(const Registration& registration, int day) {
    checkDayIndex(day);
    return registration.workTime_[day];
}

void setWorkTime(Registration& registration, int day, const TimeInterval& interval) {
    checkDayIndex(day);
    registration.workTime_[day] = interval;
}

// --- RegistrationStore ---

RegistrationStore::RegistrationStore(const std::filesystem::path& fileName) : iniFile_(fileName) {
    loadData();
}

Registration& RegistrationStore::add() {
    Registration& registration = *registrations_.emplace_back(
        std::make_unique<Registration>(Registration::ConstructionKey{}, *this, nextId_++));
    keepInStep(registration);
    return registration;
}

Registration& RegistrationStore::at(int index) const {
    checkIndex(index);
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
    registrations_.erase(registrations_.begin() + index);
}

void RegistrationStore::clear() {
    registrations_.clear();
}

void RegistrationStore::setServer(std::string_view value) {
    server_ = value;
    for (const auto& registration : registrations_) registration->setServer(value);
}

void RegistrationStore::setProtocol(DbProtocol value) {
    protocol_ = value;
    for (const auto& registration : registrations_) registration->setProtocol(value);
}

void RegistrationStore::setSyncItems(bool value) {
    syncItems_ = value;
    if (!value) return;
    for (const auto& registration : registrations_) {
        registration->setProtocol(protocol_);
        registration->setServer(server_);
    }
}

void RegistrationStore::keepInStep(Registration& registration) {
    if (!syncItems_) return;
    if (registration.protocol() == protocol_ && registration.server() == server_) return;
    registration.setProtocol(protocol_);
    registration.setServer(server_);
}

void RegistrationStore::loadData() {
    const std::string key = cipherKey();
    setServer(iniFile_.readString(kServerSection, kServerKey, ""));
    setProtocol(
        dbProtocolFromName(iniFile_.readString(kServerSection, kProtocolKey, dbProtocolName(DbProtocol::TCP)))
            .value_or(kInvalidDbProtocol));
    clear();
    for (int n = 0;; ++n) {
        std::optional<StoredRegistration> stored = readRegistration(iniFile_, n, key);
        if (!stored) break;
        Registration& registration = add();
        registration.setDbPath(stored->dbPath);
        registration.setLogin(stored->login);
        registration.setPassword(stored->password);
        registration.workTime_ = stored->workTime;
        registration.setKeepConnected(stored->keepConnected);
        registration.setKeepLogDays(stored->keepLogDays);
        registration.setSqlDialect(stored->sqlDialect);
        registration.setCharset(stored->charset);
    }
}

void RegistrationStore::checkIndex(int index) const {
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

void RegistrationStore::saveData() {
    checkPathsBeforeSave();
    const std::string key = cipherKey();

    IniFile document = iniFile_;
    document.writeString(kServerSection, kServerKey, server_);
    // A protocol name that was not recognised when reading stays in the file as it was.
    if (isValidDbProtocol(protocol_))
        document.writeString(kServerSection, kProtocolKey, dbProtocolName(protocol_));
    document.eraseSection(kDatabasesSection);
    for (int n = 0; n < count(); ++n) {
        const Registration& registration = *registrations_[static_cast<size_t>(n)];
        writeRegistration(
            document, n,
            {registration.dbPath(), registration.login(), registration.password(), registration.workTime_,
             registration.keepConnected(), registration.keepLogDays(), registration.sqlDialect(),
             registration.charset()},
            key);
    }
    document.updateFile();
    iniFile_ = std::move(document);
}

}  // namespace tavrix
