#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "schema/script_file.h"
#include "service/file_roots.h"

namespace tavrix {

class IniFile;

// Section [Files] of Tavrix.ini: what tasks may do with files.
//   Root_0=, Root_1=, ...  the file roots, read up to the first missing or
//                          empty key; a relative folder lies beside the
//                          program. None: the folder "files" beside it.
//   MaxScriptSize=         the largest script text a File task loads, a
//                          whole number of bytes, or of KB, MB or GB with
//                          the suffix K, M or G (64M unless set).
inline constexpr std::string_view kFilesSection = "Files";
inline constexpr std::string_view kFileRootKeyPrefix = "Root_";
inline constexpr std::string_view kMaxScriptSizeKey = "MaxScriptSize";
inline constexpr std::string_view kDefaultFileRootName = "files";

// The service-wide settings that the task runs read. The service loads them
// from Tavrix.ini when it starts; until then (and in a test that sets none)
// they are the defaults beside the running program.
struct ServiceSettings {
    FileRoots fileRoots;
    size_t maxScriptSize;

    // The settings of ini; relative roots and the default root lie in
    // programDir. Throws ConfigError, naming the key, for a root or size that
    // cannot be used.
    static ServiceSettings read(const IniFile& ini, const std::filesystem::path& programDir);
    // The defaults for a program in programDir.
    static ServiceSettings defaults(const std::filesystem::path& programDir);

    // The process-wide settings: a snapshot that stays valid while held.
    static std::shared_ptr<const ServiceSettings> current();
    static void setCurrent(ServiceSettings settings);
    // Puts settings in place (nullptr: the defaults beside the running
    // program) and returns the ones it replaces.
    static std::shared_ptr<const ServiceSettings> exchange(std::shared_ptr<const ServiceSettings> settings);
};

// Makes settings the process-wide ones for the lifetime of this object, and
// then puts back the ones before (tests).
class ScopedServiceSettings {
  public:
    explicit ScopedServiceSettings(ServiceSettings settings)
        : previous_(ServiceSettings::exchange(std::make_shared<const ServiceSettings>(std::move(settings)))) {}
    ~ScopedServiceSettings() { ServiceSettings::exchange(std::move(previous_)); }
    ScopedServiceSettings(const ScopedServiceSettings&) = delete;
    ScopedServiceSettings& operator=(const ScopedServiceSettings&) = delete;

  private:
    std::shared_ptr<const ServiceSettings> previous_;
};

}  // namespace tavrix
