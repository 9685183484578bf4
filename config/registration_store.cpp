#include "config/registration_store.h"

#include <algorithm>

#include "config/connection_string.h"
#include "common/errors.h"
#include "config/cipher_key.h"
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

Registration::Registration(ConstructionKey, RegistrationStore& collection, int id)
    : collection_(&collection), id_(id) {}

int Registration::index() const {
    return collection_->indexOf(*this);
}

void Registration::setServer(std::string_view value) {
    server_ = value;
    buildFullPath();
}

void Registration::setProtocol(DbProtocol value) {
    protocol_ = value;
    buildFullPath();
}

void Registration::setDbPath(std::string_view value) {
    dbPath_ = value;
    buildFullPath();
}

void Registration::setFullPath(std::string_view value) {
    // Split first: a string that cannot be split must not cost the item its path.
    ConnectionParts parts = splitFullPath(value);
    fullPath_ = value;
    protocol_ = parts.protocol;
    server_ = std::move(parts.server);
    dbPath_ = std::move(parts.dbPath);
}

void Registration::changed() {
    collection_->update(this);
}

void Registration::buildFullPath() {
    if (std::optional<std::string> fullPath = tavrix::buildFullPath(server_, protocol_, dbPath_))
        fullPath_ = std::move(*fullPath);
}

TimeInterval getWorkTime(const Registration& item, int day) {
    checkDayIndex(day);
    return item.workTime_[day];
}

void setWorkTime(Registration& item, int day, const TimeInterval& interval) {
    checkDayIndex(day);
    item.workTime_[day] = interval;
}

// --- RegistrationStore ---

RegistrationStore::RegistrationStore(const std::filesystem::path& fileName) : iniFile_(fileName) {
    // Runs this class's loadData: a derived class is not constructed yet.
    RegistrationStore::loadData();
}

Registration& RegistrationStore::add() {
    items_.push_back(std::make_unique<Registration>(Registration::ConstructionKey{}, *this, nextID_++));
    Registration& item = *items_.back();
    notify(item, RegistrationChange::Added);
    update(nullptr);
    return item;
}

Registration& RegistrationStore::item(int index) const {
    if (index < 0 || index >= count())
        throw ConfigError("Registration index " + std::to_string(index) + " is out of range (" +
                              std::to_string(count()) + " registrations)");
    return *items_[static_cast<size_t>(index)];
}

Registration* RegistrationStore::findById(int id) const {
    auto it = std::find_if(items_.begin(), items_.end(), [id](const auto& item) { return item->id() == id; });
    return it == items_.end() ? nullptr : it->get();
}

int RegistrationStore::indexOf(const Registration& item) const {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& p) { return p.get() == &item; });
    return it == items_.end() ? -1 : static_cast<int>(it - items_.begin());
}

void RegistrationStore::remove(int index) {
    notify(item(index), RegistrationChange::Deleting);
    items_.erase(items_.begin() + index);
    update(nullptr);
}

void RegistrationStore::clear() {
    if (items_.empty()) return;
    for (const auto& item : items_) notify(*item, RegistrationChange::Deleting);
    items_.clear();
    update(nullptr);
}

void RegistrationStore::setServer(std::string_view value) {
    server_ = value;
    for (const auto& item : items_) item->setServer(value);
}

void RegistrationStore::setProtocol(DbProtocol value) {
    protocol_ = value;
    for (const auto& item : items_) item->setProtocol(value);
}

void RegistrationStore::setSyncItems(bool value) {
    syncItems_ = value;
    if (!value) return;
    for (const auto& item : items_) {
        item->setProtocol(protocol_);
        item->setServer(server_);
    }
}

void RegistrationStore::syncItem(Registration& item) {
    if (item.protocol() == protocol_ && item.server() == server_) return;
    item.setProtocol(protocol_);
    item.setServer(server_);
}

void RegistrationStore::notify(Registration& item, RegistrationChange action) {
    if (action == RegistrationChange::Added && syncItems_) syncItem(item);
}

void RegistrationStore::update(Registration* item) {
    if (item != nullptr && syncItems_) syncItem(*item);
}

void RegistrationStore::loadData() {
    const std::string key = cipherKey();
    setServer(iniFile_.readString(kServerSection, kServerKey, ""));
    setProtocol(
        dbProtocolFromName(iniFile_.readString(kServerSection, kProtocolKey, dbProtocolName(DbProtocol::TCP)))
            .value_or(kInvalidDbProtocol));
    clear();
    for (int n = 0;; ++n) {
        std::optional<StoredRegistration> registration = readRegistration(iniFile_, n, key);
        if (!registration) break;
        Registration& item = add();
        item.setDbPath(registration->dbPath);
        item.setLogin(registration->login);
        item.setPassword(registration->password);
        item.workTime_ = registration->workTime;
    }
}

void RegistrationStore::checkPathsBeforeSave() const {
    for (const auto& item : items_) {
        // The reader takes an empty path for the end of the list and would
        // silently drop this registration and every one after it.
        if (isBlankText(item->dbPath()))
            throw ConfigError(
                "The database registration with ID " + std::to_string(item->id()) +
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
        const Registration& item = *items_[static_cast<size_t>(n)];
        writeRegistration(document, n, {item.dbPath(), item.login(), item.password(), item.workTime_}, key);
    }
    document.updateFile();
    iniFile_ = std::move(document);
}

}  // namespace tavrix
