#pragma once

#include <string>
#include <string_view>

namespace tavrix {

// The e-mail account password of a task (SHD$TASKS.smtpPassword) is a secret,
// so it is kept encoded with the configuration's password cipher and key:
//
//   stored = kSmtpPasswordMarker + password_cipher::encrypt(clear, cipherKey(), asHex = true)
//
// The clear text is the password's bytes in the column's character set
// (WIN1251), exactly what the column held when passwords were kept in the
// clear; the encoded text is plain ASCII. The marker tells an encoded value
// from such an old clear one: a value without the marker is read as clear
// text and is encoded the next time it is saved. An empty password is stored
// empty, so "no password" stays recognisable. Both programs resolve the key
// the same way (config/cipher_key.h), so the service decodes what the manager wrote.
//
// A hex-packed password of n bytes takes 2 n characters after the marker, so
// the column (VARCHAR(255)) holds passwords of up to kSmtpPasswordMaxLength
// bytes.
inline constexpr std::string_view kSmtpPasswordMarker = "~SC1~";
inline constexpr int kSmtpPasswordColumnLength = 255;
inline constexpr int kSmtpPasswordMaxLength =
    (kSmtpPasswordColumnLength - static_cast<int>(kSmtpPasswordMarker.size())) / 2;

// True when the stored value carries the marker.
bool isEncodedSmtpPassword(std::string_view stored);

// The value to store for a clear password; "" stays "".
std::string encodeSmtpPassword(std::string_view clear, std::string_view key);
std::string encodeSmtpPassword(std::string_view clear);  // with cipherKey()

// The clear password of a stored value: decoded when it carries the marker,
// else the value itself (an old clear password). Throws
// password_cipher::CipherError when a marked value cannot be read back.
std::string decodeSmtpPassword(std::string_view stored, std::string_view key);
std::string decodeSmtpPassword(std::string_view stored);  // with cipherKey()

}  // namespace tavrix
