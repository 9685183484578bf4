#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavrix::ctl {

// A JSON value for the --json output of the listings: null, a truth value,
// a whole or real number, a text, an array or an object whose members keep
// the order in which they were set.
class JsonValue {
  public:
    using Array = std::vector<JsonValue>;
    using Members = std::vector<std::pair<std::string, JsonValue>>;

    JsonValue() = default;  // null
    JsonValue(std::nullptr_t) {}
    JsonValue(bool value) : value_(value) {}
    JsonValue(int value) : value_(static_cast<int64_t>(value)) {}
    JsonValue(int64_t value) : value_(value) {}
    JsonValue(double value) : value_(value) {}
    JsonValue(const char* value) : value_(std::string(value)) {}
    JsonValue(std::string value) : value_(std::move(value)) {}
    JsonValue(std::string_view value) : value_(std::string(value)) {}

    static JsonValue array() { return JsonValue(Array{}); }
    static JsonValue object() { return JsonValue(Members{}); }

    bool isNull() const { return std::holds_alternative<std::monostate>(value_); }
    bool isBool() const { return std::holds_alternative<bool>(value_); }
    bool isInt() const { return std::holds_alternative<int64_t>(value_); }
    bool isDouble() const { return std::holds_alternative<double>(value_); }
    bool isString() const { return std::holds_alternative<std::string>(value_); }
    bool isArray() const { return std::holds_alternative<Array>(value_); }
    bool isObject() const { return std::holds_alternative<Members>(value_); }

    bool asBool() const { return std::get<bool>(value_); }
    int64_t asInt() const { return std::get<int64_t>(value_); }
    double asDouble() const { return std::get<double>(value_); }
    const std::string& asString() const { return std::get<std::string>(value_); }
    const Array& items() const { return std::get<Array>(value_); }
    const Members& members() const { return std::get<Members>(value_); }

    // Appends to an array.
    JsonValue& push(JsonValue value);
    // Sets an object's member, replacing one of the same name in its place.
    JsonValue& set(std::string_view name, JsonValue value);
    // An object's member; null when it has none of that name.
    const JsonValue& operator[](std::string_view name) const;

    // The JSON text; indent 0 writes it on one line.
    std::string dump(int indent = 2) const;

  private:
    explicit JsonValue(Array value) : value_(std::move(value)) {}
    explicit JsonValue(Members value) : value_(std::move(value)) {}
    void write(std::string& out, int indent, int depth) const;

    std::variant<std::monostate, bool, int64_t, double, std::string, Array, Members> value_;
};

// A JSON string literal of the text, quotes included. Bytes that do not form
// UTF-8 are written as U+FFFD, so that the output always parses.
std::string jsonQuoted(std::string_view text);

}  // namespace tavrix::ctl
