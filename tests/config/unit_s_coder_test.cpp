/*
 * Checks UnitSCoder against fixed examples and random round trips. It covers the letter form of
 * WriteT/ReadT, the hexadecimal form of WriteH/ReadH, the Cipher/DeCipher substitution, the
 * key-driven Crypt, and SCoderEncrypt/SCoderDecrypt with a key and a choice of form. The fixed
 * outputs hold the stored formats steady. The round trips cover every byte value and every length
 * up to 300, with the built-in key and with a one-letter key.
 */
#include "config/unit_s_coder.h"

#include <gtest/gtest.h>

#include <random>

#include "config/key1.h"

using namespace UnitSCoder;
using namespace std::string_literals;

namespace {

// Cipher and Crypt change their argument in place. These helpers work on a copy and return the
// result, so it can be compared in one expression.
std::string Ciphered(std::string text) {
    Cipher(text);
    return text;
}

std::string Crypted(std::string text, std::string_view key) {
    Crypt(text, key);
    return text;
}

// Each byte is drawn uniformly from 0 to 255 by the shared generator, so a fixed seed gives the
// same texts on every run.
std::string RandomBytes(size_t length, std::mt19937& random) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string text(length, '\0');
    for (char& ch : text) ch = static_cast<char>(byte(random));
    return text;
}

}  // namespace

TEST(UnitSCoder, LetterFormOfTheWorkedExamples) {
    const struct {
        std::string bytes;
        std::string letters;
    } cases[] = {
        {"abc", "FWBFC"},
        {"\x00\x1a\x15\xff"s, "OOAJVPP"},
        {"", ""},
        {"\x10\x19\x1a"s, "QZAJ"},  // 10 and 19 pair up; 1A does not
    };
    // Both directions are checked: the bytes must write as the letters, and the letters must read
    // back to exactly the same bytes.
    for (const auto& c : cases) {
        EXPECT_EQ(WriteT(c.bytes), c.letters);
        EXPECT_EQ(ReadT(c.letters), c.bytes) << c.letters;
    }
}

TEST(UnitSCoder, HexadecimalForm) {
    EXPECT_EQ(WriteH("\x00\xab\xff\x10"s), "00ABFF10");
    EXPECT_EQ(ReadH("00ABFF10"), "\x00\xab\xff\x10"s);
    EXPECT_EQ(ReadH("abff"), "\xab\xff");
}

TEST(UnitSCoder, UnreadablePackedTextFails) {
    // An odd number of hex digits or a character that is not a hex digit throws ESCoderError,
    // while lower-case digits read the same as upper-case ones.
    EXPECT_THROW(ReadH("ABC"), ESCoderError);
    EXPECT_THROW(ReadH("0G"), ESCoderError);
    EXPECT_THROW(ReadT("A"), ESCoderError);  // one digit
    EXPECT_THROW(SCoderDecrypt("A", DefaultKey1, false), ESCoderError);
    EXPECT_EQ(ReadT("ab"), "\x00"s);  // characters outside the alphabet read as 0
}

TEST(UnitSCoder, CipherStateFollowsLengthAndCounter) {
    // Only printable characters are substituted and advance the state, but
    // every byte counts down the counter: the mask that ends up on 'A'
    // depends on how many bytes stand before it.
    const uint8_t substituted = SubstitutionTable['A' - 32];
    // Position is where 'A' lands. Mask is what the substituted code is XORed with before 32 is
    // added back. The bytes before it must come out unchanged.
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
        const std::string out = Ciphered(c.text);
        EXPECT_EQ(static_cast<uint8_t>(out[c.position]), (substituted ^ c.mask) + 32) << c.position;
        EXPECT_EQ(out.substr(0, c.position), c.text.substr(0, c.position));
    }
    // The boundary bytes 0x00, 0x1F, 0x80 and 0xFF all pass through Cipher unchanged.
    EXPECT_EQ(Ciphered("\x00\x1f\x80\xff"s), "\x00\x1f\x80\xff"s);
}

TEST(UnitSCoder, CryptRunsTheKeyBackwardsWithARollingByte) {
    EXPECT_EQ(Crypted("\x00\x00"s, "K"), "\x34\x0b"s);
    EXPECT_EQ(Crypted("\x00\x00"s, "AB"), "\xbd\x41"s);
    // An empty key leaves the text alone. Crypt with the same key applied twice restores the text,
    // so one call serves both to encrypt and to decrypt.
    EXPECT_EQ(Crypted("secret", ""), "secret");
    EXPECT_EQ(Crypted(Crypted("secret", DefaultKey1), DefaultKey1), "secret");
}

TEST(UnitSCoder, EveryByteValueRoundTrips) {
    for (int b = 0; b < 256; ++b) {
        const std::string text(1, static_cast<char>(b));
        for (bool asHex : {false, true})
            ASSERT_EQ(SCoderDecrypt(SCoderEncrypt(text, DefaultKey1, asHex), DefaultKey1, asHex), text) << b;
        std::string ciphered = Ciphered(text);
        DeCipher(ciphered);
        ASSERT_EQ(ciphered, text) << b;
    }
}

TEST(UnitSCoder, EveryLengthRoundTripsInBothForms) {
    // The fixed seed makes the random texts, and so any failure, the same on every run.
    std::mt19937 random(20240611);
    for (const std::string_view key : {DefaultKey1, std::string_view("k")}) {
        for (size_t length = 0; length <= 300; ++length) {
            const std::string text = RandomBytes(length, random);
            const std::string letters = SCoderEncrypt(text, key, false);
            const std::string hex = SCoderEncrypt(text, key, true);
            ASSERT_EQ(SCoderDecrypt(letters, key, false), text) << length;
            ASSERT_EQ(SCoderDecrypt(hex, key, true), text) << length;
            // Hex takes exactly two digits per byte. The letter form must take between one and two
            // letters per byte and use only A to Z.
            ASSERT_EQ(hex.size(), 2 * length);
            ASSERT_GE(letters.size(), length);
            ASSERT_LE(letters.size(), 2 * length);
            ASSERT_EQ(letters.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << letters;
        }
    }
}

TEST(UnitSCoder, StoredFormsStayReadableAcrossVersions) {
    // Files written by earlier builds must keep decoding: these forms were
    // produced with the built-in key and must never change.
    EXPECT_EQ(SCoderEncrypt("masterkey", DefaultKey1, false), "IECMGOMNHDKECHPLLJ");
    // The hexadecimal form is pinned too, for a text holding non-ASCII bytes and a control byte.
    EXPECT_EQ(SCoderEncrypt("p\xc3\xa4ss \x01", DefaultKey1, true), "EEA3F2D3C5A415");
    EXPECT_EQ(SCoderEncrypt("", DefaultKey1, false), "");
}
