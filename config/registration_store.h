#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config_types.h"
#include "config/ini_file.h"

namespace tavrix {

class RegistrationStore;

// What happened to an item, as told to RegistrationStore::Notify.
enum class RegistrationChange { Added, Deleting };

// One database registration of the manager.
class Registration {
    // Only the collection creates items.
    class ConstructionKey {
        friend class RegistrationStore;
        ConstructionKey() = default;
    };

  public:
    Registration(ConstructionKey, RegistrationStore& collection, int id);
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Given by the collection when the item is added; never reused.
    int id() const { return id_; }
    // Position in the collection: the number n under which it is saved.
    int index() const;
    RegistrationStore& collection() const { return *collection_; }

    // Writing Server, Protocol or dbPath recomposes fullPath (left as it was
    // for a protocol outside the four).
    const std::string& server() const { return server_; }
    void setServer(std::string_view value);
    DbProtocol protocol() const { return protocol_; }
    void setProtocol(DbProtocol value);
    const std::string& dbPath() const { return dbPath_; }
    void setDbPath(std::string_view value);

    // Writing fullPath splits it into Protocol, Server and dbPath. Throws
    // ConfigError "Database name decomposition error" and leaves the item
    // unchanged when the string cannot be split.
    const std::string& fullPath() const { return fullPath_; }
    void setFullPath(std::string_view value);

    const std::string& login() const { return login_; }
    void setLogin(std::string_view value) { login_ = value; }
    const std::string& password() const { return password_; }
    void setPassword(std::string_view value) { password_ = value; }

    // Reports a change of the item to the collection (its Update).
    void changed();

  private:
    friend TimeInterval getWorkTime(const Registration& item, int day);
    friend void setWorkTime(Registration& item, int day, const TimeInterval& interval);
    friend class RegistrationStore;

    void buildFullPath();

    RegistrationStore* collection_;
    int id_;
    std::string dbPath_;
    std::string fullPath_;
    std::string password_;
    std::string login_;
    std::string server_;
    DbProtocol protocol_ = DbProtocol::TCP;
    std::array<TimeInterval, 7> workTime_{};  // index 0 = Sunday
};

// The working window of day 0 (Sunday) .. 6 (Saturday) of a registration.
// Both throw UserError "Day index must be between 0 and 6".
TimeInterval getWorkTime(const Registration& item, int day);
void setWorkTime(Registration& item, int day, const TimeInterval& interval);

inline constexpr std::string_view kDayIndexErrorMessage = "Day index must be between 0 and 6";

// The manager's database registrations, with the configuration document they
// are read from and written to. The document is read from disk once, at
// creation; loadData reads the document in memory, saveData writes it back to
// the file.
class RegistrationStore {
  public:
    // Reads the file (a missing file reads as empty) and runs loadData.
    explicit RegistrationStore(const std::filesystem::path& fileName);
    // Frees the document without writing it.
    virtual ~RegistrationStore() = default;
    RegistrationStore(const RegistrationStore&) = delete;
    RegistrationStore& operator=(const RegistrationStore&) = delete;

    Registration& add();
    int count() const { return static_cast<int>(items_.size()); }
    // Throws ConfigError for an index out of range.
    Registration& item(int index) const;
    Registration* findById(int id) const;
    int indexOf(const Registration& item) const;
    void remove(int index);
    void clear();

    // Setting Server or Protocol copies the value into every item.
    const std::string& server() const { return server_; }
    void setServer(std::string_view value);
    DbProtocol protocol() const { return protocol_; }
    void setProtocol(DbProtocol value);

    // While true, added and changed items take the collection's protocol and
    // server; turning it on copies them into every item.
    bool syncItems() const { return syncItems_; }
    void setSyncItems(bool value);

    const IniFile& document() const { return iniFile_; }

    // Replaces the items by the registrations of the document. Throws
    // ConfigError when a stored password cannot be decoded; the items
    // read before it stay.
    virtual void loadData();
    // Writes server, protocol and every item (renumbered from 0) into the
    // document and the document to the file, atomically and readable by its
    // owner only. Throws ConfigError, before anything is written, when an
    // item has an empty database path (it would end the list when the file is
    // read). The document in memory changes only when the file was written.
    virtual void saveData();

  protected:
    virtual void notify(Registration& item, RegistrationChange action);
    // Called with the item that reported a change (nullptr: the collection
    // as a whole changed).
    virtual void update(Registration* item);

  private:
    friend class Registration;

    void syncItem(Registration& item);
    void checkPathsBeforeSave() const;

    IniFile iniFile_;
    std::string server_;
    DbProtocol protocol_ = DbProtocol::TCP;
    bool syncItems_ = false;
    std::vector<std::unique_ptr<Registration>> items_;
    int nextID_ = 0;  // never reset, not even by Clear
};

}  // namespace tavrix
