/*
 * Converts text between UTF-8 and WIN1251 with iconv, and repairs UTF-8 that is not valid.
 * Converter wraps one iconv descriptor and converts until it meets a sequence it cannot handle.
 * win1251ToUtf8 and utf8ToWin1251 loop over convert() and deal with each stop themselves. Byte
 * 0x98 becomes U+0098, and U+0098 becomes 0x98 again, so that byte comes back unchanged.
 * utf8SequenceLength decides validity for both utf8ToWin1251 and validUtf8, and the connection
 * functions pick a conversion by TextCharset.
 */
#include "fb/charset_text.h"

#include <errno.h>
#include <iconv.h>

#include "common/text.h"
#include "fb/error.h"

namespace tavrix::fb {

namespace {

constexpr unsigned char kUndefinedWin1251Byte = 0x98;
constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";  // U+FFFD

// One conversion descriptor per call: iconv keeps state in it.
class Converter {
  public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {
        // iconv_open reports failure as (iconv_t)-1, not as a null pointer, so only that value is
        // tested.
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw Error(std::string("The system cannot convert text from ") + from + " to " + to);
    }
    ~Converter() { iconv_close(cd_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts as much as it can from `in` onto `out`; returns false when it
    // stopped at a sequence it cannot convert (left at the front of `in`).
    bool convert(std::string_view& in, std::string& out) {
        // Output goes through this fixed buffer. E2BIG only means the buffer filled, so the loop
        // appends it and calls iconv again.
        char buffer[1024];
        while (!in.empty()) {
            char* source = const_cast<char*>(in.data());
            size_t sourceLeft = in.size();
            char* target = buffer;
            size_t targetLeft = sizeof buffer;
            const size_t result = iconv(cd_, &source, &sourceLeft, &target, &targetLeft);
            // errno is saved at once, because the append below may change it before it is read.
            const int error = errno;
            out.append(buffer, static_cast<size_t>(target - buffer));
            // The consumed prefix is dropped even on failure. This leaves `in` starting at the
            // sequence iconv refused, which is what the callers read.
            in.remove_prefix(in.size() - sourceLeft);
            if (result != static_cast<size_t>(-1)) continue;
            if (error == E2BIG) continue;
            return false;  // EILSEQ, or EINVAL for a sequence cut off at the end
        }
        return true;
    }

  private:
    iconv_t cd_;
};

// The length of the valid UTF-8 sequence at the front of `text`, 0 when it is not one.
size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned minimum = 0, code = 0;
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong encodings of ASCII. Leads
    // above 0xF4 would give code points beyond U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off at the end of the text counts as invalid, so no read goes past the view.
    if (text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // Rejects overlong forms, code points beyond U+10FFFF and UTF-16 surrogates. For example, E0
    // 80 80 decodes to 0, which is below 0x800, so it returns 0.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

TextCharset textCharsetOf(std::string_view connectionCharset) {
    if (equalsIgnoreCase(connectionCharset, "UTF8")) return TextCharset::Utf8;
    if (equalsIgnoreCase(connectionCharset, "WIN1251")) return TextCharset::Win1251;
    return TextCharset::PassThrough;
}

std::string win1251ToUtf8(std::string_view bytes) {
    Converter converter("UTF-8", "CP1251");
    std::string out;
    out.reserve(bytes.size() * 2);
    while (!converter.convert(bytes, out)) {
        // Only the undefined byte stops a single-byte code page.
        const unsigned char byte = static_cast<unsigned char>(bytes.front());
        // Writes the byte as the two-byte UTF-8 form of the code point with the same number. For
        // 0x98: 0xC0|(0x98>>6) = 0xC2 and 0x80|0x18 = 0x98, giving C2 98, which is U+0098.
        out += static_cast<char>(0xC0 | (byte >> 6));
        out += static_cast<char>(0x80 | (byte & 0x3F));
        bytes.remove_prefix(1);
    }
    return out;
}

std::string utf8ToWin1251(std::string_view text, bool replace) {
    Converter converter("CP1251", "UTF-8");
    std::string out;
    out.reserve(text.size());
    while (!converter.convert(text, out)) {
        const size_t length = utf8SequenceLength(text);
        if (length == 0) {  // not UTF-8: a byte of the code page already
            out += text.front();
            text.remove_prefix(1);
            continue;
        }
        const std::string_view character = text.substr(0, length);
        // U+0098 is what win1251ToUtf8 makes of byte 0x98, so it turns back into that byte instead
        // of being replaced or refused.
        if (character == "\xC2\x98") {
            out += static_cast<char>(kUndefinedWin1251Byte);
        } else if (replace) {
            out += '?';
        } else {
            throw Error("The character \"" + std::string(character) +
                        "\" cannot be sent in the connection's character set WIN1251");
        }
        text.remove_prefix(length);
    }
    return out;
}

std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const size_t length = utf8SequenceLength(text);
        if (length == 0) {
            out += kReplacementCharacter;
            text.remove_prefix(1);
            continue;
        }
        // A one-byte sequence that is NUL is passed over. Every other valid sequence is copied
        // whole.
        if (text.front() != '\0') out.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

std::string textFromConnection(std::string_view bytes, TextCharset charset) {
    switch (charset) {
        case TextCharset::Win1251:
            return win1251ToUtf8(bytes);
        case TextCharset::Utf8:
        case TextCharset::PassThrough:
            break;
    }
    return std::string(bytes);
}

std::string messageFromConnection(std::string_view message, TextCharset charset) {
    switch (charset) {
        case TextCharset::Win1251:
            // The converted text is run through validUtf8 as well, so that NUL bytes in the
            // message are dropped.
            return validUtf8(win1251ToUtf8(message));
        case TextCharset::Utf8:
            return validUtf8(message);
        case TextCharset::PassThrough:
            break;
    }
    return std::string(message);
}

std::string textToConnection(std::string_view text, TextCharset charset) {
    if (charset == TextCharset::Win1251) return utf8ToWin1251(text);
    return std::string(text);
}

std::string fitToWin1251(std::string_view text) {
    // Validates first, then replaces what WIN1251 lacks, then converts back to UTF-8. For example,
    // "a😀" is valid UTF-8, its 4-byte emoji has no WIN1251 byte and becomes '?', and the result is
    // "a?".
    return win1251ToUtf8(utf8ToWin1251(validUtf8(text), true));
}

}  // namespace tavrix::fb
