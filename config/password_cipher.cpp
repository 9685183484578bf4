/*
 * Implements the reversible password encoding in three stages. The first is a state-driven
 * substitution of the bytes 32..127. The second is an exclusive-or with the key and a rolling
 * byte. The third packs the bytes as hexadecimal or letter text. encrypt runs the stages forward;
 * decrypt unpacks, applies the key again (it is its own inverse) and unsubstitutes. The inverse
 * table is built, and the forward table checked to be a permutation, at compile time; the tables
 * are the only shared state.
 */
#include "config/password_cipher.h"

#include <bit>

namespace tavrix {

namespace password_cipher {
namespace {

// Sends each value table[i] back to i. This is only right because isPermutation is asserted first;
// duplicate values would leave gaps.
constexpr std::array<uint8_t, 96> inverseOf(const std::array<uint8_t, 96>& table) {
    std::array<uint8_t, 96> inverse{};
    for (size_t i = 0; i < table.size(); ++i) inverse[table[i]] = static_cast<uint8_t>(i);
    return inverse;
}

constexpr bool isPermutation(const std::array<uint8_t, 96>& table) {
    std::array<bool, 96> seen{};
    for (uint8_t v : table) {
        if (v >= 96 || seen[v]) return false;
        seen[v] = true;
    }
    return true;
}

// Fails the build if any entry is 96 or more, or repeats, since unsubstitute could not then
// recover every character.
static_assert(isPermutation(kSubstitutionTable));
constexpr std::array<uint8_t, 96> kInverseTable = inverseOf(kSubstitutionTable);

// Includes 127, giving 96 characters to match the table size. Other bytes pass through unchanged
// and do not feed the state.
constexpr bool isSubstituted(uint8_t b) {
    return b >= 32 && b <= 127;
}

int hexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

bool isDecimalDigit(char ch) {
    return ch >= '0' && ch <= '9';
}

// Both directions start from the length of the text and count the characters
// still to come, this one included, down to 1. The substituted form of each
// character (the encoded one) feeds the state, whichever way the text goes.
template <bool kEncode>
void runSubstitution(std::string& text) {
    // State and count both start at the length, so the same characters encode differently in texts
    // of different lengths.
    uint32_t state = static_cast<uint32_t>(text.size());
    uint32_t remaining = static_cast<uint32_t>(text.size());
    for (char& ch : text) {
        const auto byte = static_cast<uint8_t>(ch);
        if (isSubstituted(byte)) {
            // Rotated unless the count is a multiple of 4, then bits 5 to 7 cleared.
            if (remaining % 4 != 0) state = std::rotl(state, 3);
            state &= ~uint32_t{0xE0};
            // A mask below 32 flips only the low five bits, so a table value below 96 stays below
            // 96 and the output stays within 32..127.
            const uint32_t mask = state & 31;
            // In both directions `substituted` holds the encoded value, so the state evolves
            // identically when encoding and when decoding. That is what lets unsubstitute invert
            // substitute.
            const uint32_t substituted = kEncode ? kSubstitutionTable[byte - 32] ^ mask : byte - 32u;
            state = state + remaining + substituted;
            ch = static_cast<char>((kEncode ? substituted : kInverseTable[substituted ^ mask]) + 32);
        }
        // Bytes that pass through still count down, so a control byte shifts the rotation pattern
        // of the characters after it.
        --remaining;
    }
}

}  // namespace

void substitute(std::string& text) {
    runSubstitution<true>(text);
}

void unsubstitute(std::string& text) {
    runSubstitution<false>(text);
}

void applyKey(std::string& text, std::string_view key) {
    if (text.empty() || key.empty()) return;
    const size_t last = key.size() - 1;
    // A key of 8 characters starts with rolling 7 at key position 7.
    auto rolling = static_cast<uint8_t>(last % 256);
    size_t position = last;  // in the key, running from its end to its start and round again
    for (char& ch : text) {
        // rolling depends only on the key length and the byte's place in the text, never on the
        // text itself, so one pass both encodes and decodes.
        if ((rolling & 0x08) == 0) rolling ^= 0x01;
        rolling = std::rotr(static_cast<uint8_t>(~rolling), 1);
        ch = static_cast<char>(static_cast<uint8_t>(ch) ^ rolling ^ static_cast<uint8_t>(key[position]));
        position = position == 0 ? last : position - 1;
    }
}

std::string toHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        const auto b = static_cast<uint8_t>(ch);
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0x0F];
    }
    return hex;
}

std::string fromHex(std::string_view hex) {
    // Rejecting an odd count before the loop keeps hex[p + 1] in range.
    if (hex.size() % 2 != 0)
        throw CipherError("Encoded text has an odd number of hexadecimal digits (" +
                          std::to_string(hex.size()) + ")");
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t p = 0; p < hex.size(); p += 2) {
        const int high = hexValue(hex[p]);
        const int low = hexValue(hex[p + 1]);
        if (high < 0 || low < 0)
            throw CipherError("Encoded text contains \"" + std::string(hex.substr(p, 2)) +
                              "\", which is not a hexadecimal number");
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

std::string toLetters(std::string_view bytes) {
    const std::string hex = toHex(bytes);
    std::string letters;
    letters.reserve(hex.size());
    for (size_t p = 0; p < hex.size();) {
        if (hex[p] == '0') {
            letters += kPackSymbolSpecial;
            p += 1;
        } else if (hex[p] == '1' && p + 1 < hex.size() && isDecimalDigit(hex[p + 1])) {
            // The pairs 10..19 are the values 16..25, the last ten letters.
            letters += kPackSymbols[16 + (hex[p + 1] - '0') - 1];
            p += 2;
        } else {
            // Digits 1..F become letters 1..15. A '1' before a letter digit takes this branch:
            // byte 0x1A becomes "AJ".
            letters += kPackSymbols[hexValue(hex[p]) - 1];
            p += 1;
        }
    }
    return letters;
}

std::string fromLetters(std::string_view letters) {
    std::string hex;
    hex.reserve(letters.size() * 2);
    for (char ch : letters) {
        const size_t position = kPackSymbols.find(ch);
        // O, and any character outside the alphabet, is the digit 0.
        const int value = position == std::string_view::npos ? 0 : static_cast<int>(position) + 1;
        // Values 16..25 expand back to '1' plus one digit, restoring the pair that toLetters
        // merged.
        if (value >= 16) hex += '1';
        hex += "0123456789ABCDEF"[value % 16];
    }
    // The whole digit string is parsed in one go, so pairs that straddled two bytes come apart
    // correctly. An odd total throws CipherError.
    return fromHex(hex);
}

std::string encrypt(std::string_view text, std::string_view key, bool asHex) {
    std::string bytes(text);
    substitute(bytes);
    applyKey(bytes, key);
    return asHex ? toHex(bytes) : toLetters(bytes);
}

std::string decrypt(std::string_view stored, std::string_view key, bool asHex) {
    // Inverts encrypt only when called with the same key and the same asHex.
    std::string bytes = asHex ? fromHex(stored) : fromLetters(stored);
    applyKey(bytes, key);
    unsubstitute(bytes);
    return bytes;
}

}  // namespace password_cipher

}  // namespace tavrix
