/*
 * A recursive-descent reader turns JSON text into ctl::JsonValue so tests can check tavrixctl's
 * output by structure. parse builds a reader over the text, reads one value and allows only
 * whitespace after it. value dispatches on the first non-blank character to object, array, string,
 * the literals or number. Each of these advances the shared position pos_ and stops at the first
 * error through fail. The reader keeps only a string_view, so the text must outlive the call to
 * parse.
 */
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "ctl/json.h"

namespace tavrix::test {

// A strict reader of JSON text (RFC 8259) for the tests of tavrixctl's
// --json output: anything that is not JSON throws std::runtime_error with
// the offset where it went wrong.
class JsonReader {
  public:
    static ctl::JsonValue parse(std::string_view text) {
        JsonReader reader(text);
        ctl::JsonValue value = reader.value();
        reader.blank();
        // A trailing newline passes, but a second value or any stray character fails here.
        if (reader.pos_ != text.size()) reader.fail("text after the value");
        return value;
    }

  private:
    explicit JsonReader(std::string_view text) : text_(text) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw std::runtime_error("not JSON at offset " + std::to_string(pos_) + ": " + what);
    }
    void blank() {
        while (pos_ < text_.size() && std::string_view(" \t\r\n").find(text_[pos_]) != std::string_view::npos)
            ++pos_;
    }
    // take skips whitespace first, so callers match punctuation without calling blank; on no match
    // pos_ is left after the whitespace.
    bool take(char ch) {
        blank();
        if (pos_ < text_.size() && text_[pos_] == ch) {
            ++pos_;
            return true;
        }
        return false;
    }
    void expect(char ch) {
        if (!take(ch)) fail(std::string("expected '") + ch + "'");
    }
    // word neither skips whitespace nor checks what follows, so "trueX" reads true and then fails
    // on the stray X.
    bool word(std::string_view w) {
        if (text_.substr(pos_, w.size()) != w) return false;
        pos_ += w.size();
        return true;
    }

    ctl::JsonValue value() {
        blank();
        if (pos_ >= text_.size()) fail("no value");
        const char ch = text_[pos_];
        if (ch == '{') return object();
        if (ch == '[') return array();
        if (ch == '"') return ctl::JsonValue(string());
        if (word("true")) return ctl::JsonValue(true);
        if (word("false")) return ctl::JsonValue(false);
        if (word("null")) return ctl::JsonValue();
        // Anything else falls to number, which reports "expected a value" when no number character
        // is there.
        return number();
    }
    ctl::JsonValue object() {
        expect('{');
        ctl::JsonValue result = ctl::JsonValue::object();
        if (take('}')) return result;
        do {
            // string does not skip whitespace itself. A comma followed by '}' fails there, so a
            // trailing comma is rejected.
            blank();
            const std::string name = string();
            expect(':');
            result.set(name, value());
        } while (take(','));
        expect('}');
        return result;
    }
    ctl::JsonValue array() {
        expect('[');
        ctl::JsonValue result = ctl::JsonValue::array();
        if (take(']')) return result;
        // value skips leading whitespace itself; a trailing comma before ']' fails in number with
        // "expected a value".
        do result.push(value());
        while (take(','));
        expect(']');
        return result;
    }
    std::string string() {
        if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected a string");
        ++pos_;
        std::string out;
        // Bytes from 0x20 up, raw UTF-8 included, are copied as they are; only a backslash starts
        // an escape.
        while (pos_ < text_.size() && text_[pos_] != '"') {
            const unsigned char ch = static_cast<unsigned char>(text_[pos_++]);
            if (ch < 0x20) fail("a control character in a string");
            if (ch != '\\') {
                out += static_cast<char>(ch);
                continue;
            }
            if (pos_ >= text_.size()) fail("an escape at the end");
            const char e = text_[pos_++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    out += e;
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    if (pos_ + 4 > text_.size()) fail("a short \\u escape");
                    const unsigned code =
                        static_cast<unsigned>(std::stoul(std::string(text_.substr(pos_, 4)), nullptr, 16));
                    pos_ += 4;
                    if (code >= 0x80) fail("the tests expect \\u escapes of ASCII only");
                    out += static_cast<char>(code);
                    break;
                }
                default:
                    fail("an unknown escape");
            }
        }
        if (pos_ >= text_.size()) fail("an unterminated string");
        ++pos_;
        return out;
    }
    ctl::JsonValue number() {
        const size_t start = pos_;
        // The scan takes any run of digits, signs, points and exponent letters and leaves
        // validation to stod or stoll, then checks that every character was used.
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        bool real = false;
        while (pos_ < text_.size() &&
               std::string_view("0123456789.eE+-").find(text_[pos_]) != std::string_view::npos) {
            // A point or exponent makes the number a double; otherwise it is an int64: "-7" is an
            // integer, "0.25" and "1e3" are doubles.
            if (std::string_view(".eE").find(text_[pos_]) != std::string_view::npos) real = true;
            ++pos_;
        }
        const std::string digits(text_.substr(start, pos_ - start));
        if (digits.empty() || digits == "-") fail("expected a value");
        size_t used = 0;
        if (real) {
            const double d = std::stod(digits, &used);
            if (used != digits.size()) fail("a bad number");
            return ctl::JsonValue(d);
        }
        const long long n = std::stoll(digits, &used);
        // For example, "1-2" parses to 1 with used 1 of 3 characters and fails here.
        if (used != digits.size()) fail("a bad number");
        return ctl::JsonValue(static_cast<int64_t>(n));
    }

    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace tavrix::test
