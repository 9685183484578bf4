/*
 * Renders command results either as text for a terminal or as JSON. A Listing collects its rows as
 * JSON objects. print measures every cell first to size its columns, while headingLine and
 * textLine pad each line to fixed minimum widths so that lines can be printed one at a time. Every
 * text cell passes through terminalText, which escapes control characters. cellText chooses
 * between a column's own formatter, its null text and scalarText. printRecord shows one object as
 * aligned "name: value" lines.
 */
#include "ctl/output.h"

#include <algorithm>
#include <cstdio>

namespace tavrix::ctl {

namespace {

// Characters, not bytes, so that columns of UTF-8 text line up.
size_t displayWidth(const std::string& text) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). So "é", which is two
    // bytes, counts as one, and any character counts as one column.
    return static_cast<size_t>(std::count_if(
        text.begin(), text.end(), [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; }));
}

// Line breaks of a cell would break the table: shown as blanks. Other
// control characters are written out (terminalText).
std::string oneLine(std::string text) {
    // Replaced before terminalText runs, which would otherwise write these characters out as
    // escapes such as \x0A.
    std::replace_if(
        text.begin(), text.end(), [](char ch) { return ch == '\n' || ch == '\r' || ch == '\t'; }, ' ');
    return terminalText(text);
}

}  // namespace

std::string terminalText(std::string_view text, bool keepLineBreaks) {
    std::string shown;
    shown.reserve(text.size());
    const auto escaped = [&shown](unsigned code, int digits) {
        char buffer[12];
        std::snprintf(buffer, sizeof buffer, digits == 2 ? "\\x%02X" : "\\u%04X", code);
        shown += buffer;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (keepLineBreaks && (byte == '\n' || byte == '\t')) {
            shown += static_cast<char>(byte);
        } else if (keepLineBreaks && byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // A CR LF line end is a line end; a lone CR would let a line overwrite itself.
        } else if (byte < 0x20 || byte == 0x7F) {
            // C0 controls and DEL become \xHH; for example, the escape byte 0x1B is shown as \x1B.
            escaped(byte, 2);
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F are encoded in UTF-8 as 0xC2 followed by the code point itself, so
            // the second byte is the code to show; i steps past it.
            escaped(static_cast<unsigned char>(text[++i]), 4);  // C1 controls, in UTF-8
        } else {
            // All other bytes, including the rest of multi-byte UTF-8 sequences, are copied
            // unchanged.
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

std::string momentText(DateTime moment) {
    const DateTime::Parts p = moment.parts();
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                  p.minute, p.second);
    return text;
}

std::string scalarText(const JsonValue& value) {
    // Booleans become yes or no, strings are shown unquoted, null becomes empty, and numbers and
    // anything else keep their JSON text.
    if (value.isBool()) return value.asBool() ? "yes" : "no";
    if (value.isString()) return value.asString();
    if (value.isNull()) return "";
    return value.dump(0);
}

JsonValue& Listing::addRow() {
    return rows_.push(JsonValue::object());
}

std::string Listing::cellText(const Column& column, const JsonValue& row) const {
    const JsonValue& value = row[column.key];
    // A formatter's result is still flattened and escaped. A null member never reaches the
    // formatter and shows the column's nullText instead.
    if (column.text && !value.isNull()) return oneLine(column.text(row));
    return value.isNull() ? column.nullText : oneLine(scalarText(value));
}

void Listing::print(std::ostream& out, bool json) const {
    if (json) {
        // The JSON form holds every member of every row, including members that no column shows.
        out << rows_.dump() << "\n";
        return;
    }
    std::vector<size_t> widths;
    // Widths start at the headings' widths, so a column is at least as wide as its heading. An
    // empty listing prints only the heading line.
    for (const Column& column : columns_) widths.push_back(displayWidth(column.heading));
    std::vector<std::vector<std::string>> cells;
    for (const JsonValue& row : rows_.items()) {
        auto& line = cells.emplace_back();
        for (size_t c = 0; c < columns_.size(); ++c) {
            line.push_back(cellText(columns_[c], row));
            widths[c] = std::max(widths[c], displayWidth(line.back()));
        }
    }
    const auto printLine = [&](const std::vector<std::string>& line) {
        std::string text;
        for (size_t c = 0; c < line.size(); ++c) {
            text += line[c];
            // Every cell but the last is padded to its column's width plus two blanks: with width
            // 6 and cell "abc", 3 + 2 = 5 blanks follow.
            if (c + 1 < line.size()) text.append(widths[c] - displayWidth(line[c]) + 2, ' ');
        }
        // An empty last cell leaves no blanks at the end of the line.
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << text << "\n";
    };
    std::vector<std::string> headings;
    for (const Column& column : columns_) headings.push_back(terminalText(column.heading));
    printLine(headings);
    for (const auto& line : cells) printLine(line);
}

std::string Listing::paddedLine(const std::vector<std::string>& cells) const {
    std::string text;
    for (size_t c = 0; c < cells.size(); ++c) {
        text += cells[c];
        if (c + 1 == cells.size()) break;
        // Here a column's width is the larger of its follow width (0 when none was set) and its
        // heading's width. Cells are not measured first.
        const size_t width = std::max(c < followWidths_.size() ? followWidths_[c] : 0,
                                      displayWidth(terminalText(columns_[c].heading)));
        // A cell wider than its column gets no padding but still gets the two blanks, which pushes
        // the following columns to the right.
        text.append(width > displayWidth(cells[c]) ? width - displayWidth(cells[c]) : 0, ' ');
        text += "  ";
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string Listing::headingLine() const {
    std::vector<std::string> headings;
    for (const Column& column : columns_) headings.push_back(terminalText(column.heading));
    return paddedLine(headings);
}

std::string Listing::textLine(const JsonValue& row) const {
    std::vector<std::string> cells;
    for (const Column& column : columns_) cells.push_back(cellText(column, row));
    return paddedLine(cells);
}

void printRecord(std::ostream& out, const JsonValue& record, bool json) {
    if (json) {
        out << record.dump() << "\n";
        return;
    }
    size_t width = 0;
    // The width is the longest name, so every value starts one blank after the colon that follows
    // the longest name.
    for (const auto& [name, value] : record.members()) width = std::max(width, name.size());
    for (const auto& [name, value] : record.members()) {
        const std::string text = terminalText(value.isNull() ? "-" : scalarText(value), true);
        // Multi-line values (task code) begin on a line of their own.
        if (text.find('\n') != std::string::npos) {
            out << name << ":\n" << text;
            if (!text.ends_with('\n')) out << "\n";
            continue;
        }
        out << terminalText(name) << ":" << std::string(width - name.size() + 1, ' ') << text << "\n";
    }
}

}  // namespace tavrix::ctl
