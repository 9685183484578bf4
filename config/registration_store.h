#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "config/config_types.h"
#include "config/ini_file.h"
#include "config/registration.h"

namespace tavrix {

class RegistrationStore;

// One database registration of the manager.
class Registration {
    // Only the store creates registrations.
    class ConstructionKey {
        friend class RegistrationStore;
        ConstructionKey() = default;
    };

  public:
    Registration(ConstructionKey, RegistrationStore& store, int id);
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    // Given by the store when the registration is added; never reused.
    int id() const { return id_; }
    // Position in the store: the number n under which it is saved.
    int index() const;
    RegistrationStore& store() const { return *store_; }

    // Writing the server, protocol or database path recomposes fullPath (left
    // as it was for a protocol outside the four).
    const std::string& server() const { return server_; }
    void setServer(std::string_view value);
    DbProtocol protocol() const { return protocol_; }
    void setProtocol(DbProtocol value);
    const std::string& dbPath() const { return dbPath_; }
    void setDbPath(std::string_view value);

    // Writing fullPath splits it into protocol, server and database path.
    // Throws ConfigError "Database name decomposition error" and leaves the
    // registration unchanged when the string cannot be split.
    const std::string& fullPath() const { return fullPath_; }
    void setFullPath(std::string_view value);

    const std::string& login() const { return login_; }
    void setLogin(std::string_view value) { login_ = value; }
    const std::string& password() const { return password_; }
    void setPassword(std::string_view value) { password_ = value; }
    // Task runners keep their connections between runs (KeepConnected_n).
    bool keepConnected() const { return keepConnected_; }
    void setKeepConnected(bool value) { keepConnected_ = value; }
    // Days of run history the service keeps (KeepLogDays_n); 0 keeps all.
    // Throws ConfigError for a value outside 0..kMaxKeepLogDays.
    int keepLogDays() const { return keepLogDays_; }
    void setKeepLogDays(int days);
    // Runs of the database going at once, at most (MaxParallelRuns_n); 0
    // sets no bound of its own. Throws ConfigError for a value outside
    // 0..kMaxParallelRunsLimit.
    int maxParallelRuns() const { return maxParallelRuns_; }
    void setMaxParallelRuns(int runs);
    // The SQL dialect (SqlDialect_n, 1 or 3) and the character set
    // (Charset_n: NONE, UTF8 or WIN1251, stored in upper case) the service
    // connects with. Both throw ConfigError for any other value.
    int sqlDialect() const { return sqlDialect_; }
    void setSqlDialect(int dialect);
    const std::string& charset() const { return charset_; }
    void setCharset(std::string_view charset);

    // Tells the store that the registration was changed, so that it gets the
    // store's server and protocol again while those are kept in step.
    void changed();

  private:
    friend TimeInterval getWorkTime(const Registration& registration, int day);
    friend void setWorkTime(Registration& registration, int day, const TimeInterval& interval);
    friend class RegistrationStore;

    void composeFullPath();
    StoredRegistration storedForm() const;
    void assign(const StoredRegistration& stored);

    RegistrationStore* store_;
    int id_;
    // Position in the file as last read or written; -1 for one added since.
    int savedIndex_ = -1;
    std::string dbPath_;
    std::string fullPath_;
    std::string password_;
    std::string login_;
    std::string server_;
    DbProtocol protocol_ = DbProtocol::TCP;
    std::array<TimeInterval, 7> workTime_{};  // index 0 = Sunday
    bool keepConnected_ = false;
    int keepLogDays_ = 0;
    int maxParallelRuns_ = 0;
    int sqlDialect_ = kDefaultSqlDialect;
    std::string charset_ = std::string(kDefaultCharset);
};

// The working window of day 0 (Sunday) .. 6 (Saturday) of a registration.
// Both throw UserError "Day index must be between 0 and 6".
TimeInterval getWorkTime(const Registration& registration, int day);
void setWorkTime(Registration& registration, int day, const TimeInterval& interval);

inline constexpr std::string_view kDayIndexErrorMessage = "Day index must be between 0 and 6";

// Saving was refused: the file was changed by another program since it was
// read, in a way that clashes with a change made here. The message says
// what changed on either side.
class SaveConflictError : public ConfigError {
  public:
    using ConfigError::ConfigError;
};

// The manager's database registrations, with the configuration document they
// are read from and written to. The document is read from disk at creation
// and by reload; loadData reads the document in memory, saveData writes it
// back to the file.
//
// Several programs write the file (the manager, tavrixctl, a second
// manager). saveData holds the lock file beside it while it reads the file
// again, compares it with what was read and writes it, so that nothing saved
// meanwhile by another writer is overwritten unseen.
class RegistrationStore {
  public:
    // Reads the file (a missing file reads as empty) and runs loadData.
    explicit RegistrationStore(const std::filesystem::path& fileName);
    RegistrationStore(const RegistrationStore&) = delete;
    RegistrationStore& operator=(const RegistrationStore&) = delete;

    Registration& add();
    int count() const { return static_cast<int>(registrations_.size()); }
    // Throws ConfigError for an index out of range.
    Registration& at(int index) const;
    Registration* findById(int id) const;
    int indexOf(const Registration& registration) const;
    void remove(int index);
    void clear();

    // Setting the server or protocol copies it into every registration.
    const std::string& server() const { return server_; }
    void setServer(std::string_view value);
    DbProtocol protocol() const { return protocol_; }
    void setProtocol(DbProtocol value);

    // While true, added and changed registrations take the store's protocol
    // and server; turning it on copies them into every registration.
    bool syncItems() const { return syncItems_; }
    void setSyncItems(bool value);

    const IniFile& document() const { return iniFile_; }

    // Replaces the registrations by those of the document. Throws
    // ConfigError when a stored password cannot be decoded; the
    // registrations read before it stay.
    void loadData();
    // Reads the file again and runs loadData: every change not saved is dropped.
    void reload();
    // Writes server, protocol and every registration (renumbered from 0) into
    // the document and the document to the file, atomically and readable by
    // its owner only. Throws ConfigError, before anything is written, when a
    // registration has an empty database path (it would end the list when the
    // file is read). The document in memory changes only when the file was
    // written.
    //
    // When the file's content differs from what was last read or written,
    // the changes made there are merged with those made here: a registration
    // added, removed or changed there is added, removed or changed here too,
    // and so are the server and protocol, unless this store changed the same
    // registration or value itself. Then SaveConflictError is thrown, saying
    // what clashes, and nothing is written or changed. Other sections are
    // taken from the file as it is now. Returns one line for each change
    // taken over from the file (empty when the file was as read).
    std::vector<std::string> saveData();

    // How long saveData waits for another writer's lock.
    void setLockWait(std::chrono::milliseconds wait) { lockWait_ = wait; }

  private:
    friend class Registration;

    void keepInStep(Registration& registration);
    void checkIndex(int index) const;
    void checkPathsBeforeSave() const;
    std::string protocolText() const;
    std::vector<std::string> takeOverChangesOf(const IniFile& current);
    IniFile composeDocument(const IniFile& base) const;
    void rememberSaved();

    IniFile iniFile_;
    // The registrations as the document in memory holds them, by number.
    std::vector<StoredRegistration> saved_;
    std::chrono::milliseconds lockWait_{10000};
    std::string server_;
    DbProtocol protocol_ = DbProtocol::TCP;
    bool syncItems_ = false;
    std::vector<std::unique_ptr<Registration>> registrations_;
    int nextId_ = 0;  // never reset, not even by clear
};

}  // namespace tavrix
