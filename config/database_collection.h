#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_types.h"
#include "config/ini_file.h"

class TDatabaseCollection;

// What happened to an item, as told to TDatabaseCollection::Notify.
enum class TCollectionNotification { Added, Deleting };

// One database registration of the manager.
class TDatabaseItem {
    // Only the collection creates items.
    class ConstructionKey {
        friend class TDatabaseCollection;
        ConstructionKey() = default;
    };

  public:
    TDatabaseItem(ConstructionKey, TDatabaseCollection& collection, int id);
    TDatabaseItem(const TDatabaseItem&) = delete;
    TDatabaseItem& operator=(const TDatabaseItem&) = delete;

    // Given by the collection when the item is added; never reused.
    int ID() const { return FID; }
    // Position in the collection: the number n under which it is saved.
    int Index() const;
    TDatabaseCollection& Collection() const { return *FCollection; }

    // Writing Server, Protocol or DBPath recomposes FullPath (left as it was
    // for a protocol outside the four).
    const std::string& Server() const { return FServer; }
    void SetServer(std::string_view value);
    DBProtocol Protocol() const { return FProtocol; }
    void SetProtocol(DBProtocol value);
    const std::string& DBPath() const { return FDBPath; }
    void SetDBPath(std::string_view value);

    // Writing FullPath splits it into Protocol, Server and DBPath. Throws
    // EOperationError "Database name decomposition error" and leaves the item
    // unchanged when the string cannot be split.
    const std::string& FullPath() const { return FFullPath; }
    void SetFullPath(std::string_view value);

    const std::string& Login() const { return FLogin; }
    void SetLogin(std::string_view value) { FLogin = value; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(std::string_view value) { FPassword = value; }

    // Reports a change of the item to the collection (its Update).
    void Changed();

  private:
    friend TTimeInterval GetWorkTime(const TDatabaseItem& item, int day);
    friend void SetWorkTime(TDatabaseItem& item, int day, const TTimeInterval& interval);
    friend class TDatabaseCollection;

    void BuildFullPath();

    TDatabaseCollection* FCollection;
    int FID;
    std::string FDBPath;
    std::string FFullPath;
    std::string FPassword;
    std::string FLogin;
    std::string FServer;
    DBProtocol FProtocol = DBProtocol::TCP;
    std::array<TTimeInterval, 7> FWorkTime{};  // index 0 = Sunday
};

// The working window of day 0 (Sunday) .. 6 (Saturday) of a registration.
// Both throw EMyException "Day index must be between 0 and 6".
TTimeInterval GetWorkTime(const TDatabaseItem& item, int day);
void SetWorkTime(TDatabaseItem& item, int day, const TTimeInterval& interval);

inline constexpr std::string_view DayIndexErrorMessage = "Day index must be between 0 and 6";

// The manager's database registrations, with the configuration document they
// are read from and written to. The document is read from disk once, at
// creation; LoadData reads the document in memory, SaveData writes it back to
// the file.
class TDatabaseCollection {
  public:
    // Reads the file (a missing file reads as empty) and runs LoadData.
    explicit TDatabaseCollection(const std::filesystem::path& fileName);
    // Frees the document without writing it.
    virtual ~TDatabaseCollection() = default;
    TDatabaseCollection(const TDatabaseCollection&) = delete;
    TDatabaseCollection& operator=(const TDatabaseCollection&) = delete;

    TDatabaseItem& Add();
    int Count() const { return static_cast<int>(FItems.size()); }
    // Throws EOperationError for an index out of range.
    TDatabaseItem& Items(int index) const;
    TDatabaseItem* FindItemID(int id) const;
    int IndexOf(const TDatabaseItem& item) const;
    void Delete(int index);
    void Clear();

    // Setting Server or Protocol copies the value into every item.
    const std::string& Server() const { return FServer; }
    void SetServer(std::string_view value);
    DBProtocol Protocol() const { return FProtocol; }
    void SetProtocol(DBProtocol value);

    // While true, added and changed items take the collection's protocol and
    // server; turning it on copies them into every item.
    bool SyncItems() const { return FSyncItems; }
    void SetSyncItems(bool value);

    const IniFile& Document() const { return FIniFile; }

    // Replaces the items by the registrations of the document. Throws
    // EOperationError when a stored password cannot be decoded; the items
    // read before it stay.
    virtual void LoadData();
    // Writes server, protocol and every item (renumbered from 0) into the
    // document and the document to the file, atomically and readable by its
    // owner only. Throws EOperationError, before anything is written, when an
    // item has an empty database path (it would end the list when the file is
    // read). The document in memory changes only when the file was written.
    virtual void SaveData();

  protected:
    virtual void Notify(TDatabaseItem& item, TCollectionNotification action);
    // Called with the item that reported a change (nullptr: the collection
    // as a whole changed).
    virtual void Update(TDatabaseItem* item);

  private:
    friend class TDatabaseItem;

    void SyncItem(TDatabaseItem& item);
    void CheckPathsBeforeSave() const;

    IniFile FIniFile;
    std::string FServer;
    DBProtocol FProtocol = DBProtocol::TCP;
    bool FSyncItems = false;
    std::vector<std::unique_ptr<TDatabaseItem>> FItems;
    int FNextID = 0;  // never reset, not even by Clear
};
