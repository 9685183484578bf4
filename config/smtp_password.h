#pragma once

#include <string>
#include <string_view>

#include "config/password_cipher.h"

namespace tavrix {

// The e-mail account password of a task (SHD$TASKS.smtpPassword) is a secret.
// Whoever may write task rows could copy a stored password into a task of
// their own and point its server at a machine of theirs; so the stored form
// is bound to the server, port and account it was entered for:
//
//   stored = kSmtpPasswordMarker + hex(c) + hex(tag)
//   c      = password_cipher::encrypt(clear, cipherKey(), asHex = true), unpacked
//   tag    = the first 16 bytes of HMAC-SHA256(k, binding, c), with k an
//            HMAC-SHA256 of a fixed label under the cipher key
//
// A value decoded with another server, port or account (or another key)
// fails its tag and is refused: the password is then not sent anywhere.
//
// The clear text is the password's bytes in the column's character set
// (WIN1251); the encoded text is plain ASCII. A value without a marker is an
// old clear password, read as it stands (whoever reads the row reads it
// anyway). The older form kUnboundSmtpPasswordMarker is bound to nothing and
// is refused, to be entered again. An empty password is stored empty. Both
// programs resolve the key the same way (config/cipher_key.h).
//
// A password of n bytes takes 2 n + 32 characters after the marker, so the
// column (VARCHAR(255)) holds passwords of up to kSmtpPasswordMaxLength bytes.
inline constexpr std::string_view kSmtpPasswordMarker = "~SC2~";
inline constexpr std::string_view kUnboundSmtpPasswordMarker = "~SC1~";
inline constexpr int kSmtpPasswordTagLength = 16;
inline constexpr int kSmtpPasswordColumnLength = 255;
inline constexpr int kSmtpPasswordMaxLength =
    (kSmtpPasswordColumnLength - static_cast<int>(kSmtpPasswordMarker.size()) - 2 * kSmtpPasswordTagLength) /
    2;

// What a stored password belongs to: the task's server (blanks around it
// dropped, letter case ignored), port (0 is the default 25) and account
// (blanks around it dropped), as the service uses them.
struct SmtpBinding {
    std::string server;
    int port = 25;
    std::string account;

    SmtpBinding() = default;
    SmtpBinding(std::string_view server, int port, std::string_view account);
    bool operator==(const SmtpBinding&) const = default;
};

// A stored value that is not to be used: bound to another server, port or
// account, of the old unbound form, or unreadable.
class SmtpPasswordError : public password_cipher::CipherError {
  public:
    using CipherError::CipherError;
};

// True when the stored value carries a marker (either form).
bool isEncodedSmtpPassword(std::string_view stored);

// The value to store for a clear password; "" stays "".
std::string encodeSmtpPassword(std::string_view clear, const SmtpBinding& binding, std::string_view key);
std::string encodeSmtpPassword(std::string_view clear, const SmtpBinding& binding);  // with cipherKey()

// The clear password of a stored value bound to binding; an unmarked value is
// returned as it stands. Throws SmtpPasswordError, with a message that says
// why and that the password must be entered again.
std::string decodeSmtpPassword(std::string_view stored, const SmtpBinding& binding, std::string_view key);
std::string decodeSmtpPassword(std::string_view stored, const SmtpBinding& binding);  // with cipherKey()

// The stored value for a task whose server, port or account changed from
// `from` to `to`: re-encoded when it is a bound value of `from`, else
// unchanged (a clear value; one that was not usable before stays unusable).
std::string rebindSmtpPassword(std::string_view stored, const SmtpBinding& from, const SmtpBinding& to,
                               std::string_view key);
std::string rebindSmtpPassword(std::string_view stored, const SmtpBinding& from, const SmtpBinding& to);

}  // namespace tavrix
