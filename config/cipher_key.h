#pragma once

#include <string>
#include <string_view>

namespace tavrix {

// The key with which stored passwords are encoded (63 printable ASCII
// characters without blanks). Both programs resolve it the same way, so
// that the service decodes what the manager wrote:
//
//   1. the environment variable TAVRIX_KEY1, when set and not empty;
//   2. else the key file named by TAVRIX_KEY1_FILE, or /etc/tavrix/key1
//      (kDefaultCipherKeyFile) when that variable is unset or empty: one line
//      holding the key (a final line break is ignored). The file must be a
//      regular file that others may not read, and its group only when root
//      owns it (the installed key, root:tavrix 0640); otherwise it is
//      refused. A missing file at the standard place means "no key file"; a
//      missing file that TAVRIX_KEY1_FILE names explicitly is an error;
//   3. else the built-in kDefaultCipherKey.

inline constexpr std::string_view kDefaultCipherKey =
    "U!ie4a_'Bz'aF#eID`lZI.:U(kL(SRG!4`(B@)Tc*2$7nwRuW2Ch]h'w3uu=.oJ";
static_assert(kDefaultCipherKey.size() == 63);

inline constexpr const char* kCipherKeyEnvironmentVariable = "TAVRIX_KEY1";
inline constexpr const char* kCipherKeyFileEnvironmentVariable = "TAVRIX_KEY1_FILE";
inline constexpr std::string_view kDefaultCipherKeyFile = "/etc/tavrix/key1";
inline constexpr size_t kCipherKeyLength = 63;

// The key in force now. Throws ConfigError, naming the source, for a key
// of the wrong form or a key file that cannot be used.
std::string cipherKey();

// The key of the key file at path, checked as cipherKey() checks it. Throws
// ConfigError.
std::string cipherKeyFromFile(const std::string& path);

}  // namespace tavrix
