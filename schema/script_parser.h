#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix {

// Splits a Firebird SQL script into statements and directives and then walks
// them as a cursor for the script executor.
//
// Script text is taken as bytes of an 8-bit code page. Keywords are compared
// without regard to case, and object names are upper-cased, on the ASCII
// letters only; every other byte is kept and compared as it is.
//
// Memory: the list keeps one small fixed-size record per entry and the
// entries' texts in one buffer, both allocated once at their exact size, so a
// parsed script takes about ten times its size at worst (a script of
// two-byte statements such as "s;s;s;...") and little more than its size for
// ordinary text. Existence queries are built when asked for.

// The kind of a list entry. The names that messages give them (see
// statementTypeName) are fixed.
enum class StatementType : uint8_t {
    Unknown,      // a directive that is none of the known ones
    Dml,          // an SQL statement to execute
    Commit,       // "commit ..."
    RollBack,     // "rollback ..."
    Sleep,        // {$sleep ms}
    Errors,       // {$errors OFF|...}
    IfExists,     // {$ifexists object}: text is the existence query
    IfNotExists,  // {$ifnotexists object} or {$ifnexists object}
    Else,         // {$else}
    EndIf,        // {$endif}
    None,         // "describe ..." and SET TERM: nothing to do
};

// "sUnknown", "sDML", "sCommit", ..., "sElseIf", "sEndIf", "sNone": the names
// that error messages give the kinds.
const char* statementTypeName(StatementType type);

struct ScriptStatement {
    StatementType kind = StatementType::Unknown;
    // Dml: the statement; IfExists/IfNotExists: the existence query; any
    // "set " statement (SET TERM included): the statement; otherwise empty.
    std::string text;
    // Nesting depth in conditional blocks.
    int level = 0;
    // Sleep: milliseconds; Errors: 0 for OFF, else 1; otherwise 0.
    int param = 0;
};

// Every error in a script or in the use of the parser.
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ScriptParser {
public:
    using Sleeper = std::function<void(int ms)>;

    ScriptParser();

    void clear();
    int count() const;
    // The entry, its text made on request. Throws ScriptError "Statement index
    // not valid: <index>".
    ScriptStatement statement(int index) const;
    // Its kind alone; throws like statement().
    StatementType kind(int index) const;

    // Replaces the list with the parsed script. `lines` carry no line breaks;
    // `terminator` is the statement terminator until a SET TERM changes it.
    // Throws ScriptError on the first error, leaving the entries built so far.
    void parse(const std::vector<std::string>& lines, char terminator);
    // The same for a whole text, cut into lines as splitScriptLines does, but
    // without a copy of its lines.
    void parseText(std::string_view script, char terminator);

    // After a parse: a message naming the statement or directive that the
    // script leaves open at its end (no terminator, or no closing brace),
    // which is not among the entries; empty when the script ends cleanly.
    const std::string& unterminated() const { return unterminated_; }

    // Cursor use: first(); while (!eof()) { act on statement(currentIndex());
    // reportResult(rowReturned); }
    void first();
    bool eof() const;
    void next();
    // The executor's outcome for the entry under the cursor: true when its query
    // returned a row. Moves to the next entry the executor has to handle,
    // skipping the branches of conditional blocks that the outcome rules out.
    void reportResult(bool result);
    int currentIndex() const;
    // False from an {$errors OFF} the cursor has passed until the next
    // {$errors ...}: a failing statement need not end the script.
    bool stopOnErrors() const;

    // The pause used for {$sleep}; std::this_thread::sleep_for by default.
    void setSleeper(Sleeper sleeper);

private:
    // An entry as it is kept: its text is texts_[textBegin, textBegin + textSize);
    // for an existence condition that is the directive's argument.
    struct Entry {
        uint32_t textBegin = 0;
        uint32_t textSize = 0;
        int32_t level = 0;
        int32_t param = 0;
        StatementType kind = StatementType::Unknown;
    };
    using LineVisitor = std::function<void(std::string_view line, int lineNumber)>;
    using LineSource = std::function<void(const LineVisitor&)>;

    void parseLines(const LineSource& forEachLine, char terminator);
    const Entry& entry(int index) const;
    void checkBlocks();
    void skipDirectives(bool stopAtLastEntry);
    void skipElseBranch();
    void skipFirstBranch(int conditionLevel);
    void sleep(int ms);

    std::vector<Entry> entries_;
    std::string texts_;
    std::string unterminated_;
    int currentIndex_ = -1;
    bool stopOnErrors_ = true;
    Sleeper sleeper_;
};

// Splits a text into lines at CR LF, CR or LF. A line break at the very end
// does not start another (empty) line.
std::vector<std::string> splitScriptLines(const std::string& text);

}  // namespace tavrix
