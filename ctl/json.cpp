/*
 * Builds JsonValue arrays and objects and writes them as JSON text. write recurses with a depth,
 * putting each item on its own line indented indent*depth spaces unless indent is 0. jsonQuoted
 * escapes strings, keeps well-formed UTF-8 and turns every other byte into U+FFFD. Object members
 * live in a vector in set order, and a repeated name replaces the member in place.
 */
#include "ctl/json.h"

#include <cmath>
#include <cstdio>

namespace tavrix::ctl {

namespace {

// The length of the UTF-8 sequence at text[i], 0 when it is not one.
size_t utf8SequenceLength(std::string_view text, size_t i) {
    // Leads 0xC2–0xDF start two bytes, 0xE0–0xEF three and 0xF0–0xF4 four; 0x80–0xC1 and 0xF5 up
    // give 0. For example C3 A9 gives 2.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    else
        return 0;
    // A sequence cut short by the end of the text counts as none, so its lead and each trailing
    // byte become U+FFFD one by one.
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return length;
}

void newLine(std::string& out, int indent, int depth) {
    if (indent == 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * depth), ' ');
}

}  // namespace

std::string jsonQuoted(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        switch (ch) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            default:
                break;
        }
        if (ch < 0x20 || ch == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", ch);
            out += escaped;
            ++i;
            continue;
        }
        const size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            // The UTF-8 bytes of U+FFFD; only the one bad byte is skipped, so decoding resumes at
            // the next.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out + "\"";
}

// The value must already be an array, as std::get throws std::bad_variant_access otherwise; set
// needs an object in the same way.
JsonValue& JsonValue::push(JsonValue value) {
    auto& items = std::get<Array>(value_);
    items.push_back(std::move(value));
    return items.back();
}

JsonValue& JsonValue::set(std::string_view name, JsonValue value) {
    auto& members = std::get<Members>(value_);
    for (auto& member : members) {
        if (member.first == name) {
            member.second = std::move(value);
            return member.second;
        }
    }
    members.emplace_back(std::string(name), std::move(value));
    return members.back().second;
}

const JsonValue& JsonValue::operator[](std::string_view name) const {
    // A missing member or a non-object yields this shared null, so row["a"]["b"] is null rather
    // than an error.
    static const JsonValue null;
    if (!isObject()) return null;
    for (const auto& member : members())
        if (member.first == name) return member.second;
    return null;
}

std::string JsonValue::dump(int indent) const {
    std::string out;
    write(out, indent, 0);
    return out;
}

void JsonValue::write(std::string& out, int indent, int depth) const {
    if (isNull()) {
        out += "null";
    } else if (isBool()) {
        out += asBool() ? "true" : "false";
    } else if (isInt()) {
        out += std::to_string(asInt());
    } else if (isDouble()) {
        const double value = asDouble();
        // NaN and infinities have no JSON form and are written null; finite values keep 15
        // significant digits, so 0.1 prints 0.1.
        if (!std::isfinite(value)) {
            out += "null";
        } else {
            char text[32];
            std::snprintf(text, sizeof text, "%.15g", value);
            out += text;
        }
    } else if (isString()) {
        out += jsonQuoted(asString());
    } else if (isArray()) {
        const Array& array = items();
        out += '[';
        for (size_t i = 0; i < array.size(); ++i) {
            if (i) out += ',';
            newLine(out, indent, depth + 1);
            array[i].write(out, indent, depth + 1);
        }
        // An empty array prints as [] with no line break inside.
        if (!array.empty()) newLine(out, indent, depth);
        out += ']';
    } else {
        const Members& object = members();
        out += '{';
        for (size_t i = 0; i < object.size(); ++i) {
            if (i) out += ',';
            newLine(out, indent, depth + 1);
            out += jsonQuoted(object[i].first);
            out += indent ? ": " : ":";
            object[i].second.write(out, indent, depth + 1);
        }
        if (!object.empty()) newLine(out, indent, depth);
        out += '}';
    }
}

}  // namespace tavrix::ctl
