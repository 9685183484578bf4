#include "config/smtp_password.h"

#include "config/cipher_key.h"
#include "config/password_cipher.h"

namespace tavrix {

bool isEncodedSmtpPassword(std::string_view stored) {
    return stored.substr(0, kSmtpPasswordMarker.size()) == kSmtpPasswordMarker;
}

std::string encodeSmtpPassword(std::string_view clear, std::string_view key) {
    if (clear.empty()) return {};
    return std::string(kSmtpPasswordMarker) + password_cipher::encrypt(clear, key, true);
}

std::string encodeSmtpPassword(std::string_view clear) {
    return encodeSmtpPassword(clear, cipherKey());
}

std::string decodeSmtpPassword(std::string_view stored, std::string_view key) {
    if (!isEncodedSmtpPassword(stored)) return std::string(stored);
    try {
        return password_cipher::decrypt(stored.substr(kSmtpPasswordMarker.size()), key, true);
    } catch (const password_cipher::CipherError& e) {
        throw password_cipher::CipherError(std::string("The stored SMTP password cannot be decoded: ") +
                                           e.what());
    }
}

std::string decodeSmtpPassword(std::string_view stored) {
    return decodeSmtpPassword(stored, cipherKey());
}

}  // namespace tavrix
