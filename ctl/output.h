#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/date_time.h"
#include "ctl/json.h"

namespace tavrix::ctl {

// One column of a listing: the member of each row's object it shows, its
// heading, and what a null member reads as in the text form.
struct Column {
    std::string key;
    std::string heading;
    std::string nullText = "-";
    // The cell's text from the whole row, when it is not the member's own
    // text; called for rows whose member is not null.
    std::function<std::string(const JsonValue& row)> text = {};
};

// Rows of the same members, printed either as a text table under headings or
// (--json) as a JSON array of objects holding every member, shown or not.
class Listing {
  public:
    explicit Listing(std::vector<Column> columns) : columns_(std::move(columns)) {}

    JsonValue& addRow();
    const JsonValue& rows() const { return rows_; }
    bool empty() const { return rows_.items().empty(); }

    void print(std::ostream& out, bool json) const;
    // For listings that go on growing (log --follow), whose widths cannot be
    // measured first: the headings line and the text form of one row, each
    // cell padded to at least the column's width (a wider cell pushes the
    // rest of its line), the cells separated by two blanks.
    void setFollowWidths(std::vector<size_t> widths) { followWidths_ = std::move(widths); }
    std::string headingLine() const;
    std::string textLine(const JsonValue& row) const;

  private:
    std::string cellText(const Column& column, const JsonValue& row) const;

    std::string paddedLine(const std::vector<std::string>& cells) const;

    std::vector<Column> columns_;
    std::vector<size_t> followWidths_;
    JsonValue rows_ = JsonValue::array();
};

// Text from a database as a terminal may safely show it: control characters
// (C0, DEL, and C1 in UTF-8), which could move the cursor, rewrite lines or
// send the terminal commands, written out as \x1B or \u009B. With
// keepLineBreaks, line feeds and tabs stay and CR LF becomes a line feed.
// The text form of every listing and record goes through it; JSON escapes
// on its own.
std::string terminalText(std::string_view text, bool keepLineBreaks = false);

// "YYYY-MM-DD HH:MM:SS", the form of every moment in tavrixctl's output.
std::string momentText(DateTime moment);
// The text form of a scalar JSON value: numbers as written, truth as "yes" or "no".
std::string scalarText(const JsonValue& value);

// The details of one record (task show): "name: value" lines, or the object as JSON.
void printRecord(std::ostream& out, const JsonValue& record, bool json);

}  // namespace tavrix::ctl
