// The configuration reader on any file content: it is refused with
// ConfigError or read; the first three database registrations are read with
// a fixed key, and whatever reads must write
// back and read again as the same registration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "config/cipher_key.h"
#include "config/ini_file.h"
#include "config/registration.h"

namespace {

using tavrix::ConfigError;
using tavrix::IniFile;
using tavrix::StoredRegistration;

void require(bool holds) {
    if (!holds) std::abort();
}

std::optional<StoredRegistration> readOrNothing(const IniFile& ini, int n) {
    try {
        return tavrix::readRegistration(ini, n, tavrix::kDefaultCipherKey);
    } catch (const ConfigError&) {  // a stored password that cannot be decoded, a dialect or character set not allowed
        return std::nullopt;
    }
}

// The file as the manager would save the registration; nothing when the
// writer refuses a value (a line break in it).
std::optional<IniFile> writtenAlone(const StoredRegistration& registration, int n) {
    IniFile ini;
    try {
        tavrix::writeRegistration(ini, n, registration, tavrix::kDefaultCipherKey);
    } catch (const ConfigError&) {
        return std::nullopt;
    }
    return ini;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::optional<IniFile> parsed;
    try {
        parsed = IniFile::fromText(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const ConfigError&) {  // UTF-16 or binary content
        return 0;
    }
    const IniFile& ini = *parsed;
    // Saved and read again, the file says the same.
    const std::string saved = ini.toText();
    require(IniFile::fromText(saved).toText() == saved);
    for (int n = 1; n <= 3; ++n) {
        const std::optional<StoredRegistration> read = readOrNothing(ini, n);
        if (!read) continue;
        const std::optional<IniFile> written = writtenAlone(*read, n);
        if (!written) continue;

        // Written, it reads back the same; times are written to the minute,
        // so a second writing must give the same file.
        const std::optional<StoredRegistration> reread = readOrNothing(IniFile::fromText(written->toText()), n);
        require(reread.has_value());
        require(reread->dbPath == read->dbPath);
        require(reread->login == read->login);
        require(reread->password == read->password);
        require(reread->sqlDialect == read->sqlDialect && reread->charset == read->charset);
        const std::optional<IniFile> rewritten = writtenAlone(*reread, n);
        require(rewritten.has_value() && rewritten->toText() == written->toText());
    }
    return 0;
}
