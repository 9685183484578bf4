// The password decoders on any stored text: they return a text or throw
// CipherError. And any text, encoded, decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/cipher_key.h"
#include "config/password_cipher.h"
#include "config/registration.h"
#include "config/smtp_password.h"

namespace {

namespace cipher = tavrix::password_cipher;

constexpr std::string_view kKey = tavrix::kDefaultCipherKey;

void require(bool holds) {
    if (!holds) std::abort();
}

// Any exception other than CipherError escapes the fuzz target uncaught, which ends the run and is
// reported as a failure.
template <typename Decode>
void decodeOrRefuse(Decode decode) {
    try {
        decode();
    } catch (const cipher::CipherError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Each decoder gets the raw input as stored text; returning or refusing with CipherError are
    // the only accepted outcomes.
    decodeOrRefuse([&] { cipher::decrypt(text, kKey, true); });
    decodeOrRefuse([&] { cipher::decrypt(text, kKey, false); });
    decodeOrRefuse([&] { tavrix::decodeStoredPassword(text, kKey); });
    // The same binding is used to encode and decode, so the SMTP round trip below checks one fixed
    // binding.
    const tavrix::SmtpBinding binding("smtp.example.org", 587, "reports");
    decodeOrRefuse([&] { tavrix::decodeSmtpPassword(text, binding, kKey); });

    // Unlike the decoding above, these round trips must not throw: any input, encoded with a given
    // flag, key or binding, must decode to exactly itself.
    require(cipher::decrypt(cipher::encrypt(text, kKey, true), kKey, true) == text);
    require(cipher::decrypt(cipher::encrypt(text, kKey, false), kKey, false) == text);
    require(tavrix::decodeStoredPassword(tavrix::encodeStoredPassword(text, kKey), kKey) == text);
    require(tavrix::decodeSmtpPassword(tavrix::encodeSmtpPassword(text, binding, kKey), binding, kKey) ==
            text);
    return 0;
}
