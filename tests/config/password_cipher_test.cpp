/*
 * Checks each stage of the password cipher and then the whole chain. The stages are a letter
 * packing and a hexadecimal packing of bytes, a substitution of printable characters whose state
 * depends on each byte's position, and a key that is applied backwards. Round trips over all 256
 * byte values and over random texts of every length from 0 to 300 show that decrypt undoes encrypt
 * in both packed forms. Fixed encrypt outputs pin the stored forms that must keep decoding.
 */
#include "config/password_cipher.h"

#include <gtest/gtest.h>

#include <random>

#include "config/cipher_key.h"

namespace tavrix {

using namespace password_cipher;
using namespace std::string_literals;

namespace {

// substitute and applyKey change their argument in place, so these helpers work on a copy and
// return it for comparison.
std::string substitutedText(std::string text) {
    substitute(text);
    return text;
}

std::string withKeyApplied(std::string text, std::string_view key) {
    applyKey(text, key);
    return text;
}

// Draws from the caller's generator, so a fixed seed gives the same bytes on every run.
std::string randomBytes(size_t length, std::mt19937& random) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string text(length, '\0');
    for (char& ch : text) ch = static_cast<char>(byte(random));
    return text;
}

}  // namespace

TEST(PasswordCipher, LetterFormOfTheWorkedExamples) {
    const struct {
        std::string bytes;
        std::string letters;
    } cases[] = {
        {"abc", "FWBFC"},
        {"\x00\x1a\x15\xff"s, "OOAJVPP"},
        {"", ""},
        {"\x10\x19\x1a"s, "QZAJ"},  // 10 and 19 pair up; 1A does not
    };
    // Each pair is checked in both directions: toLetters must produce the letters, and fromLetters
    // must give the original bytes back.
    for (const auto& c : cases) {
        EXPECT_EQ(toLetters(c.bytes), c.letters);
        EXPECT_EQ(fromLetters(c.letters), c.bytes) << c.letters;
    }
}

TEST(PasswordCipher, HexadecimalForm) {
    EXPECT_EQ(toHex("\x00\xab\xff\x10"s), "00ABFF10");
    EXPECT_EQ(fromHex("00ABFF10"), "\x00\xab\xff\x10"s);
    EXPECT_EQ(fromHex("abff"), "\xab\xff");
}

TEST(PasswordCipher, UnreadablePackedTextFails) {
    // An odd number of hex digits ("ABC") or a character that is not a hex digit throws
    // CipherError. A single letter throws too, whether passed straight to fromLetters or through
    // decrypt.
    EXPECT_THROW(fromHex("ABC"), CipherError);
    EXPECT_THROW(fromHex("0G"), CipherError);
    EXPECT_THROW(fromLetters("A"), CipherError);  // one digit
    EXPECT_THROW(decrypt("A", kDefaultCipherKey, false), CipherError);
    EXPECT_EQ(fromLetters("ab"), "\x00"s);  // characters outside the alphabet read as 0
}

TEST(PasswordCipher, SubstitutionStateFollowsLengthAndCountdown) {
    // Only printable characters are substituted and advance the state, but
    // every byte counts down: the mask that ends up on 'A'
    // depends on how many bytes stand before it.
    const uint8_t substituted = kSubstitutionTable['A' - 32];
    // Each case puts 'A' after zero, one or three non-printable bytes. The mask listed for each
    // case is the one the countdown leaves at that position.
    const struct {
        std::string text;
        size_t position;
        uint8_t mask;
    } cases[] = {{"A", 0, 8},
                 {"\x01"
                  "A",
                  1, 16},
                 {"\x01\x01\x01"
                  "A",
                  3, 0}};
    for (const auto& c : cases) {
        const std::string out = substitutedText(c.text);
        // The expected byte is the table entry for 'A', indexed from the space character (hence -
        // 32), XORed with the mask and moved back up by 32. The bytes before 'A' must come out
        // unchanged.
        EXPECT_EQ(static_cast<uint8_t>(out[c.position]), (substituted ^ c.mask) + 32) << c.position;
        EXPECT_EQ(out.substr(0, c.position), c.text.substr(0, c.position));
    }
    // Bytes below 32 and bytes at or above 0x80 pass through without change.
    EXPECT_EQ(substitutedText("\x00\x1f\x80\xff"s), "\x00\x1f\x80\xff"s);
}

TEST(PasswordCipher, KeyIsAppliedBackwardsWithARollingByte) {
    // A one-letter key and a two-letter key give different results on the same zero bytes. An
    // empty key leaves the text as it was. Applying the same key twice restores the input, so
    // applyKey is its own inverse.
    EXPECT_EQ(withKeyApplied("\x00\x00"s, "K"), "\x34\x0b"s);
    EXPECT_EQ(withKeyApplied("\x00\x00"s, "AB"), "\xbd\x41"s);
    EXPECT_EQ(withKeyApplied("secret", ""), "secret");
    EXPECT_EQ(withKeyApplied(withKeyApplied("secret", kDefaultCipherKey), kDefaultCipherKey), "secret");
}

TEST(PasswordCipher, EveryByteValueRoundTrips) {
    // Every single byte goes through encrypt and decrypt in both packed forms, and through
    // substitute and unsubstitute alone, so a byte lost by any one stage is reported with its
    // value.
    for (int b = 0; b < 256; ++b) {
        const std::string text(1, static_cast<char>(b));
        for (bool asHex : {false, true})
            ASSERT_EQ(decrypt(encrypt(text, kDefaultCipherKey, asHex), kDefaultCipherKey, asHex), text) << b;
        std::string inPlace = substitutedText(text);
        unsubstitute(inPlace);
        ASSERT_EQ(inPlace, text) << b;
    }
}

TEST(PasswordCipher, EveryLengthRoundTripsInBothForms) {
    // The fixed seed makes a failing length reproducible from the streamed length alone.
    std::mt19937 random(20240611);
    // The built-in key and a one-character key both cover all 301 lengths.
    for (const std::string_view key : {kDefaultCipherKey, std::string_view("k")}) {
        for (size_t length = 0; length <= 300; ++length) {
            const std::string text = randomBytes(length, random);
            const std::string letters = encrypt(text, key, false);
            const std::string hex = encrypt(text, key, true);
            ASSERT_EQ(decrypt(letters, key, false), text) << length;
            ASSERT_EQ(decrypt(hex, key, true), text) << length;
            // Hex always takes two digits per byte. The letter form takes between one and two
            // uppercase letters per byte; for example, the three bytes 10 19 1A become the four
            // letters QZAJ.
            ASSERT_EQ(hex.size(), 2 * length);
            ASSERT_GE(letters.size(), length);
            ASSERT_LE(letters.size(), 2 * length);
            ASSERT_EQ(letters.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << letters;
        }
    }
}

TEST(PasswordCipher, StoredFormsStayReadableAcrossVersions) {
    // Files written by earlier builds must keep decoding: these forms were
    // produced with the built-in key and must never change.
    EXPECT_EQ(encrypt("masterkey", kDefaultCipherKey, false), "IECMGOMNHDKECHPLLJ");
    EXPECT_EQ(encrypt("p\xc3\xa4ss \x01", kDefaultCipherKey, true), "EEA3F2D3C5A415");
    EXPECT_EQ(encrypt("", kDefaultCipherKey, false), "");
}

}  // namespace tavrix
