/*
 * Seals a task's SMTP password so that it can be read back only with the server, port and account
 * it was entered for. encodeSmtpPassword encrypts the clear text through password_cipher and
 * appends a tag from tagOf, an HMAC over the binding and the ciphertext. decodeSmtpPassword splits
 * the stored bytes into ciphertext and tag, computes the tag again and decrypts only when the two
 * match. rebindSmtpPassword decodes under the old binding and encodes under the new one. Each
 * overload without a key passes cipherKey().
 */
#include "config/smtp_password.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "config/cipher_key.h"

namespace tavrix {

namespace {

using Digest = std::array<unsigned char, 32>;

// The tag key is an HMAC of this label under the cipher key. Changing the label makes every stored
// tag fail, so each stored password would then have to be entered again.
constexpr std::string_view kTagKeyLabel = "tavrix smtp password binding 2";

std::string_view trimmedView(std::string_view text) {
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Throws when OpenSSL reports a failure or returns a digest that is not exactly 32 bytes, so a
// partly filled digest is never used.
Digest hmac(std::string_view key, std::string_view data) {
    Digest digest{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(), &length) ||
        length != digest.size())
        throw SmtpPasswordError("The stored SMTP password cannot be sealed: HMAC-SHA256 failed");
    return digest;
}

// Each field with its length before it, so no two bindings give one text.
void appendField(std::string& text, std::string_view field) {
    const auto size = static_cast<uint32_t>(field.size());
    // Writes a four-byte length, high byte first. For example, a 300-byte field is preceded by 00
    // 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) text += static_cast<char>((size >> shift) & 0xFF);
    text.append(field);
}

// The fields go in a fixed order: server, port as decimal text, account, ciphertext. Only the
// first kSmtpPasswordTagLength bytes of the HMAC are kept.
std::string tagOf(const SmtpBinding& binding, std::string_view sealed, std::string_view key) {
    const Digest tagKey = hmac(key, kTagKeyLabel);
    std::string data;
    appendField(data, binding.server);
    appendField(data, std::to_string(binding.port));
    appendField(data, binding.account);
    appendField(data, sealed);
    const Digest tag =
        hmac(std::string_view(reinterpret_cast<const char*>(tagKey.data()), tagKey.size()), data);
    return std::string(reinterpret_cast<const char*>(tag.data()), kSmtpPasswordTagLength);
}

bool sameBytes(std::string_view a, std::string_view b) {
    // A length mismatch returns at once. Otherwise every byte is compared without stopping early,
    // so the time taken does not depend on where the first difference lies.
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

constexpr const char* kEnterAgain =
    "enter it again in the task editor or with tavrixctl task set --smtp-password";

}  // namespace

// Normalizing here lets operator== treat equivalent inputs as equal. For example, " Smtp.Local "
// with port 0 becomes "smtp.local" with port 25.
SmtpBinding::SmtpBinding(std::string_view server, int port, std::string_view account)
    : server(trimmedView(server)), port(port == 0 ? 25 : port), account(trimmedView(account)) {
    std::transform(this->server.begin(), this->server.end(), this->server.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
}

bool isEncodedSmtpPassword(std::string_view stored) {
    return stored.starts_with(kSmtpPasswordMarker) || stored.starts_with(kUnboundSmtpPasswordMarker);
}

std::string encodeSmtpPassword(std::string_view clear, const SmtpBinding& binding, std::string_view key) {
    // An empty password gets no marker, so decoding returns it as an unmarked value.
    if (clear.empty()) return {};
    // The cipher returns hex. It is unpacked here so that the tag covers the raw ciphertext bytes.
    const std::string sealed = password_cipher::fromHex(password_cipher::encrypt(clear, key, true));
    return std::string(kSmtpPasswordMarker) + password_cipher::toHex(sealed) +
           password_cipher::toHex(tagOf(binding, sealed, key));
}

std::string encodeSmtpPassword(std::string_view clear, const SmtpBinding& binding) {
    return encodeSmtpPassword(clear, binding, cipherKey());
}

std::string decodeSmtpPassword(std::string_view stored, const SmtpBinding& binding, std::string_view key) {
    // The old unbound form is checked first, because its marker differs from the current one and
    // would otherwise pass as an unmarked clear value.
    if (stored.starts_with(kUnboundSmtpPasswordMarker))
        throw SmtpPasswordError(
            std::string("the stored SMTP password is of an older form that is not tied to "
                        "its server and is no longer used; ") +
            kEnterAgain);
    if (!stored.starts_with(kSmtpPasswordMarker)) return std::string(stored);
    std::string bytes;
    try {
        bytes = password_cipher::fromHex(stored.substr(kSmtpPasswordMarker.size()));
    } catch (const password_cipher::CipherError& e) {
        throw SmtpPasswordError(std::string("the stored SMTP password cannot be read (") + e.what() + "); " +
                                kEnterAgain);
    }
    // The value must be longer than the tag. A value of exactly 16 bytes holds no ciphertext and
    // is refused.
    if (bytes.size() <= static_cast<size_t>(kSmtpPasswordTagLength))
        throw SmtpPasswordError(std::string("the stored SMTP password cannot be read (too short); ") +
                                kEnterAgain);
    const std::string_view sealed = std::string_view(bytes).substr(0, bytes.size() - kSmtpPasswordTagLength);
    const std::string_view tag = std::string_view(bytes).substr(sealed.size());
    // Decryption runs only after the tag matches.
    if (!sameBytes(tag, tagOf(binding, sealed, key)))
        throw SmtpPasswordError(
            "the stored SMTP password was not entered for this SMTP server, port and account (" +
            binding.server + ":" + std::to_string(binding.port) + ", account \"" + binding.account +
            "\"), or with another key, and is not sent; " + kEnterAgain);
    return password_cipher::decrypt(password_cipher::toHex(sealed), key, true);
}

std::string decodeSmtpPassword(std::string_view stored, const SmtpBinding& binding) {
    return decodeSmtpPassword(stored, binding, cipherKey());
}

std::string rebindSmtpPassword(std::string_view stored, const SmtpBinding& from, const SmtpBinding& to,
                               std::string_view key) {
    // An unmarked value, including the old unbound form, is returned unchanged. So is a value that
    // fails to decode under `from`, which therefore stays unusable.
    if (from == to || !stored.starts_with(kSmtpPasswordMarker)) return std::string(stored);
    try {
        return encodeSmtpPassword(decodeSmtpPassword(stored, from, key), to, key);
    } catch (const SmtpPasswordError&) {
        return std::string(stored);
    }
}

std::string rebindSmtpPassword(std::string_view stored, const SmtpBinding& from, const SmtpBinding& to) {
    // The same check is repeated so that cipherKey() is not resolved when nothing would change.
    if (from == to || !stored.starts_with(kSmtpPasswordMarker)) return std::string(stored);
    return rebindSmtpPassword(stored, from, to, cipherKey());
}

}  // namespace tavrix
