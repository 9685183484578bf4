#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace tavrix {

// Reversible encoding of stored passwords. Encoding substitutes the printable
// characters (substitute), mixes in a key (applyKey) and packs the bytes into
// printable text (toHex: hexadecimal digits, toLetters: capital letters);
// decoding runs the inverse steps in reverse order. Texts are byte strings of
// any length and any byte values. Every function is pure and thread-safe.
//
// This is obfuscation, not encryption: whoever has the key can decode.
namespace password_cipher {

// The packing alphabet: A to Z without O. Letter k (from 1) stands for the
// value k; kPackSymbolSpecial stands for a hexadecimal digit 0.
inline constexpr std::string_view kPackSymbols = "ABCDEFGHIJKLMNPQRSTUVWXYZ";
inline constexpr int kPackSymbolsLength = 25;
inline constexpr char kPackSymbolSpecial = 'O';
static_assert(kPackSymbols.size() == kPackSymbolsLength);

// The substitution of the 96 characters 32 to 127 (indexed by code - 32).
// Changing it makes every stored password unreadable.
inline constexpr std::array<uint8_t, 96> kSubstitutionTable = {
    73, 43, 48, 38, 90, 74, 6,  30, 47, 85, 11, 82, 16, 88, 55, 25, 87, 40, 24, 56, 67, 86, 79, 72,
    4,  75, 61, 81, 22, 13, 58, 78, 42, 53, 91, 65, 3,  21, 89, 49, 93, 51, 80, 94, 44, 0,  36, 34,
    57, 15, 7,  35, 26, 1,  18, 20, 83, 59, 66, 27, 92, 9,  17, 64, 32, 45, 69, 54, 33, 95, 62, 29,
    19, 68, 46, 12, 2,  23, 39, 52, 60, 31, 84, 14, 8,  77, 63, 41, 71, 76, 5,  28, 70, 37, 10, 50};

// A packed text that cannot be read back (odd number of digits, a character
// that is not a hexadecimal digit).
class CipherError : public UserError {
  public:
    using UserError::UserError;
};

// Substitution with a running state; bytes outside 32..127 pass unchanged.
void substitute(std::string& text);
void unsubstitute(std::string& text);

// Exclusive-or with the key (used from its last character towards its first)
// and a rolling byte. Its own inverse; an empty key changes nothing.
void applyKey(std::string& text, std::string_view key);

// Two upper-case hexadecimal digits per byte, and back. fromHex throws
// CipherError on an odd number of digits or a non-hexadecimal character.
std::string toHex(std::string_view bytes);
std::string fromHex(std::string_view hex);

// Letter form: the hexadecimal digits with 0 written as O, the pairs 10..19
// as one letter and every other digit as one letter. fromLetters reads any
// character other than O and the alphabet as the digit 0; it throws
// CipherError when the letters give an odd number of digits.
std::string toLetters(std::string_view bytes);
std::string fromLetters(std::string_view letters);

// substitute, applyKey, then toHex (asHex) or toLetters.
std::string encrypt(std::string_view text, std::string_view key, bool asHex);
// fromHex (asHex) or fromLetters, applyKey, then unsubstitute. Throws CipherError when the
// stored text cannot be read.
std::string decrypt(std::string_view stored, std::string_view key, bool asHex);

}  // namespace password_cipher

}  // namespace tavrix
