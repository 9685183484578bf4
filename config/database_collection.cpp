/*
 * Keeps the list of database registrations together with a server and protocol held by the
 * collection, and loads and saves it through FIniFile. The collection owns its items through
 * unique pointers, so references to them survive growth of the vector, and each item points back
 * to its collection for Index and Changed. Setting an item's server, protocol or path rebuilds its
 * full connection string, and setting the full string splits it back into those three. While
 * FSyncItems is on, added and changed items take the collection's server and protocol.
 */
#include "config/database_collection.h"

#include <algorithm>

#include "config/connection_string.h"
#include "config/exceptions.h"
#include "config/key1.h"
#include "config/registration.h"

namespace {

// Valid day indexes run from 0 to 6; any other index throws before the work-time array is touched.
void CheckDayIndex(int day) {
    if (day < 0 || day > 6) throw EMyException(std::string(DayIndexErrorMessage));
}

// Blank as the reader of the file trims it.
bool IsBlankText(std::string_view text) {
    // An empty path counts as blank, because all_of holds on no characters.
    return std::all_of(text.begin(), text.end(),
                       [](char ch) { return ch == ' ' || ch == '\t' || ch == '\v' || ch == '\f'; });
}

}  // namespace

// --- TDatabaseItem ---

TDatabaseItem::TDatabaseItem(ConstructionKey, TDatabaseCollection& collection, int id)
    : FCollection(&collection), FID(id) {}

int TDatabaseItem::Index() const {
    // A linear search of the collection; -1 when the item is not in it.
    return FCollection->IndexOf(*this);
}

void TDatabaseItem::SetServer(std::string_view value) {
    // Each setter rebuilds the full connection string from the three parts at once.
    FServer = value;
    BuildFullPath();
}

void TDatabaseItem::SetProtocol(DBProtocol value) {
    FProtocol = value;
    BuildFullPath();
}

void TDatabaseItem::SetDBPath(std::string_view value) {
    FDBPath = value;
    BuildFullPath();
}

void TDatabaseItem::SetFullPath(std::string_view value) {
    // Split first: a string that cannot be split must not cost the item its path.
    TFullPathParts parts = SplitFullPath(value);
    FFullPath = value;
    FProtocol = parts.Protocol;
    FServer = std::move(parts.Server);
    FDBPath = std::move(parts.DBPath);
}

void TDatabaseItem::Changed() {
    // With syncing on, this forces the item back to the collection's server and protocol.
    FCollection->Update(this);
}

void TDatabaseItem::BuildFullPath() {
    // With a protocol outside the four, nothing is composed and the previous full path stays.
    if (std::optional<std::string> fullPath = ::BuildFullPath(FServer, FProtocol, FDBPath))
        FFullPath = std::move(*fullPath);
}

TTimeInterval GetWorkTime(const TDatabaseItem& item, int day) {
    CheckDayIndex(day);
    return item.FWorkTime[day];
}

void SetWorkTime(TDatabaseItem& item, int day, const TTimeInterval& interval) {
    CheckDayIndex(day);
    item.FWorkTime[day] = interval;
}

// --- TDatabaseCollection ---

TDatabaseCollection::TDatabaseCollection(const std::filesystem::path& fileName) : FIniFile(fileName) {
    // Runs this class's LoadData: a derived class is not constructed yet.
    TDatabaseCollection::LoadData();
}

TDatabaseItem& TDatabaseCollection::Add() {
    // IDs come from a counter that is never decremented, so an ID is not reused after Delete or
    // Clear.
    FItems.push_back(std::make_unique<TDatabaseItem>(TDatabaseItem::ConstructionKey{}, *this, FNextID++));
    TDatabaseItem& item = *FItems.back();
    // Notify runs before the item is returned, so with syncing on the caller already gets the
    // collection's server and protocol.
    Notify(item, TCollectionNotification::Added);
    Update(nullptr);
    return item;
}

TDatabaseItem& TDatabaseCollection::Items(int index) const {
    // Count 3 and index 3 throw "Registration index 3 is out of range (3 registrations)".
    if (index < 0 || index >= Count())
        throw EOperationError("Registration index " + std::to_string(index) + " is out of range (" +
                              std::to_string(Count()) + " registrations)");
    return *FItems[static_cast<size_t>(index)];
}

TDatabaseItem* TDatabaseCollection::FindItemID(int id) const {
    // A linear search; null when no item has that ID.
    auto it = std::find_if(FItems.begin(), FItems.end(), [id](const auto& item) { return item->ID() == id; });
    return it == FItems.end() ? nullptr : it->get();
}

int TDatabaseCollection::IndexOf(const TDatabaseItem& item) const {
    auto it = std::find_if(FItems.begin(), FItems.end(), [&](const auto& p) { return p.get() == &item; });
    return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
}

void TDatabaseCollection::Delete(int index) {
    // Items validates the index, so an invalid index throws before anything is erased.
    Notify(Items(index), TCollectionNotification::Deleting);
    FItems.erase(FItems.begin() + index);
    Update(nullptr);
}

void TDatabaseCollection::Clear() {
    if (FItems.empty()) return;
    for (const auto& item : FItems) Notify(*item, TCollectionNotification::Deleting);
    FItems.clear();
    Update(nullptr);
}

void TDatabaseCollection::SetServer(std::string_view value) {
    FServer = value;
    // Overwrites every item's server whether or not syncing is on.
    for (const auto& item : FItems) item->SetServer(value);
}

void TDatabaseCollection::SetProtocol(DBProtocol value) {
    FProtocol = value;
    for (const auto& item : FItems) item->SetProtocol(value);
}

void TDatabaseCollection::SetSyncItems(bool value) {
    FSyncItems = value;
    if (!value) return;
    // Turning syncing on pushes the collection's protocol and server to every item; turning it off
    // changes no item.
    for (const auto& item : FItems) {
        item->SetProtocol(FProtocol);
        item->SetServer(FServer);
    }
}

void TDatabaseCollection::SyncItem(TDatabaseItem& item) {
    // An item that already matches is left as it is, so its full path is not rebuilt.
    if (item.Protocol() == FProtocol && item.Server() == FServer) return;
    item.SetProtocol(FProtocol);
    item.SetServer(FServer);
}

void TDatabaseCollection::Notify(TDatabaseItem& item, TCollectionNotification action) {
    if (action == TCollectionNotification::Added && FSyncItems) SyncItem(item);
}

void TDatabaseCollection::Update(TDatabaseItem* item) {
    if (item != nullptr && FSyncItems) SyncItem(*item);
}

void TDatabaseCollection::LoadData() {
    // The key is resolved first, so a key error throws before the server, protocol or list change.
    const std::string key = Key1();
    SetServer(FIniFile.ReadString(ServerSection, ServerKey, ""));
    SetProtocol(
        DBProtocolFromName(FIniFile.ReadString(ServerSection, ProtocolKey, DBProtocolName(DBProtocol::TCP)))
            .value_or(InvalidDBProtocol));
    // The list is rebuilt from scratch, and registrations are read in order until the first number
    // that yields none.
    Clear();
    for (int n = 0;; ++n) {
        std::optional<TRegistration> registration = ReadRegistration(FIniFile, n, key);
        if (!registration) break;
        // Add syncs the new item when syncing is on, before its path, login and password are set.
        TDatabaseItem& item = Add();
        item.SetDBPath(registration->DBPath);
        item.SetLogin(registration->Login);
        item.SetPassword(registration->Password);
        item.FWorkTime = registration->WorkTime;
    }
}

void TDatabaseCollection::CheckPathsBeforeSave() const {
    for (const auto& item : FItems) {
        // The reader takes an empty path for the end of the list and would
        // silently drop this registration and every one after it.
        if (IsBlankText(item->DBPath()))
            throw EOperationError(
                "The database registration with ID " + std::to_string(item->ID()) +
                " has no database path. Enter the path or delete the registration, then save again.");
    }
}

void TDatabaseCollection::SaveData() {
    CheckPathsBeforeSave();
    // The key is resolved before any writing, so a key error leaves the file untouched.
    const std::string key = Key1();

    // Changes go to a copy, and FIniFile takes that copy only after UpdateFile returns, so a throw
    // from UpdateFile leaves it as it was.
    IniFile document = FIniFile;
    document.WriteString(ServerSection, ServerKey, FServer);
    // A protocol name that was not recognised when reading stays in the file as it was.
    if (IsValidDBProtocol(FProtocol))
        document.WriteString(ServerSection, ProtocolKey, DBProtocolName(FProtocol));
    // The whole section is rewritten, so registrations are renumbered from 0 in list order.
    document.EraseSection(DatabasesSection);
    for (int n = 0; n < Count(); ++n) {
        const TDatabaseItem& item = *FItems[static_cast<size_t>(n)];
        WriteRegistration(document, n, {item.DBPath(), item.Login(), item.Password(), item.FWorkTime}, key);
    }
    document.UpdateFile();
    FIniFile = std::move(document);
}
