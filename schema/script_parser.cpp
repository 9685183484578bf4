#include "schema/script_parser.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

#include "common/text.h"

namespace tavrix {

namespace {

using Kind = StatementType;

constexpr std::string_view kLineBreak = "\r\n";

// Case handling is ASCII-only on purpose: the script is 8-bit code-page text,
// and bytes above 0x7F are kept and compared unchanged.
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// Blanks are spaces and control characters (TAB, CR, LF, ...).
bool isBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The characters of `text` from the 1-based position `from` on, at most `count` of them.
std::string_view tail(std::string_view text, size_t from, size_t count = std::string_view::npos) {
    return from - 1 < text.size() ? text.substr(from - 1, count) : std::string_view();
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The argument of {$sleep}: leading blanks, an optional sign and decimal digits, nothing after.
int parseDecimalInteger(std::string_view argument) {
    std::string_view text = argument;
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    const auto invalid = [text] {
        return ScriptError("'" + std::string(text) + "' is not a valid integer value");
    };

    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    if (digits.empty()) throw invalid();
    for (char c : digits) {
        if (!isAsciiDigit(c)) throw invalid();
    }

    const std::string number = (negative ? "-" : "") + std::string(digits);
    int value = 0;
    const char* end = number.data() + number.size();
    const auto [stop, error] = std::from_chars(number.data(), end, value, 10);
    if (error != std::errc() || stop != end) throw invalid();  // out of range
    return value;
}

// Object kinds of an existence query, tried in this order, and the query that
// looks the object up by its (upper-case) name.
struct ObjectQuery {
    std::string_view word;
    std::string_view prefix;
};

constexpr std::array<ObjectQuery, 10> kObjectQueries{{
    {"DOMAIN", "select 1 from rdb$fields where rdb$system_flag = 0  and rdb$field_name = "},
    {"TABLE",
     "select 1 from rdb$relations where rdb$view_blr is null  and (rdb$system_flag is null or "
     "rdb$system_flag = 0)  and rdb$relation_name = "},
    {"VIEW",
     "select 1 from rdb$relations where rdb$view_blr is not null  and (rdb$system_flag is null or "
     "rdb$system_flag = 0)  and rdb$relation_name = "},
    {"PROCEDURE", "select 1 from rdb$procedures where rdb$system_flag = 0  and rdb$procedure_name = "},
    {"TRIGGER",
     "select 1 from RDB$TRIGGERS where ((RDB$SYSTEM_FLAG = 0) or (RDB$SYSTEM_FLAG is NULL))  and "
     "RDB$TRIGGER_NAME = "},
    {"GENERATOR",
     "select 1 from rdb$generators where ((rdb$system_flag = 0) or (rdb$system_flag is null))  and "
     "rdb$generator_name = "},
    {"EXCEPTION",
     "select 1 from rdb$exceptions where ((rdb$system_flag = 0) or (rdb$system_flag is null))  and "
     "rdb$exception_name = "},
    {"INDEX", "select 1 from rdb$indices  where RDB$INDEX_NAME = "},
    {"CONSTRAINT", "select 1 from rdb$relation_constraints  where RDB$CONSTRAINT_NAME = "},
    {"UDF",
     "select 1 from rdb$functions where ((rdb$system_flag = 0) or (rdb$system_flag is null))  and "
     "rdb$function_name = "},
}};

// A string literal for `text`; quotes inside are doubled so that a name can
// never end the literal and change the query.
std::string quotedLiteral(std::string_view text) {
    std::string literal = "'";
    for (char c : text) {
        literal += c;
        if (c == '\'') literal += '\'';
    }
    return literal + "'";
}

// "TABLE foo" becomes a catalogue lookup of FOO; any other text is taken as the query itself.
std::string existenceQuery(std::string_view objectText) {
    const std::string_view object = trim(objectText);
    for (const ObjectQuery& kind : kObjectQueries) {
        if (startsWithIgnoreCase(object, kind.word)) {
            const std::string name = toUpperAscii(trim(object.substr(kind.word.size())));
            return std::string(kind.prefix) + quotedLiteral(name);
        }
    }
    return std::string(object);
}

bool isStatementStart(char c) {
    constexpr std::string_view kLetters = "ACDEGIMRSUacdegimrsu";
    return kLetters.find(c) != std::string_view::npos;
}

bool isOutsideBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An entry as the reader completes it. `text` is the statement for Dml and
// any "set " statement, the object or query for an existence condition, and
// empty otherwise; it is valid during the call only.
struct ReadEntry {
    Kind kind = Kind::Unknown;
    int param = 0;
    std::string_view text;
};

// Reads a script line by line and hands every statement and directive it
// completes to `sink`.
class ScriptReader {
public:
    using Sink = std::function<void(const ReadEntry&)>;

    ScriptReader(Sink sink, char terminator) : sink_(std::move(sink)), terminator_(terminator) {}

    void readLine(std::string_view line, int lineNumber) {
        bool restDropped = false;
        for (size_t i = 0; i < line.size() && !restDropped; ++i) {
            switch (mode_) {
                case Mode::Outside:
                    restDropped = readOutside(line, i, lineNumber);
                    break;
                case Mode::BlockComment:
                    if (closesComment(line, i)) mode_ = Mode::Outside;
                    break;
                case Mode::Statement:
                case Mode::Directive:
                    restDropped = readInEntry(line, i);
                    break;
            }
        }
        // An open statement keeps its line breaks, except where a comment
        // swallowed the end of the line.
        const bool inEntry = mode_ == Mode::Statement || mode_ == Mode::Directive;
        if (inEntry && !line.empty() && !restDropped && quote_ != Quote::Comment) {
            text_ += kLineBreak;
        }
    }

    // The statement or directive that the text read so far leaves open, as a
    // message naming it; empty when none is open.
    std::string openEntryMessage() const {
        const std::string_view text = trim(text_);
        if (mode_ == Mode::Statement)
            return "The last statement has no terminator \"" + std::string(1, terminator_) +
                   "\": " + std::string(text);
        if (mode_ == Mode::Directive) return "The last directive has no closing \"}\": {" + std::string(text);
        return "";
    }

private:
    enum class Mode { Outside, Statement, BlockComment, Directive };
    enum class Quote { Plain, SingleQuoted, DoubleQuoted, Comment };

    static bool follows(std::string_view line, size_t i, char next) {
        return i + 1 < line.size() && line[i + 1] == next;
    }
    static bool closesComment(std::string_view line, size_t i) {
        return line[i] == '/' && i > 0 && line[i - 1] == '*';
    }

    // Returns true when the rest of the line is to be ignored.
    bool readOutside(std::string_view line, size_t i, int lineNumber) {
        const char c = line[i];
        if (isOutsideBlank(c)) return false;
        if (c == '-' && follows(line, i, '-')) return true;
        if (c == '/' && follows(line, i, '*')) {
            mode_ = Mode::BlockComment;
            return false;
        }
        if (c == '{' && follows(line, i, '$')) {
            text_.clear();
            mode_ = Mode::Directive;
            return false;
        }
        if (isStatementStart(c)) {
            mode_ = Mode::Statement;
            return readInEntry(line, i);
        }
        throw ScriptError("Unknown symbol \"" + std::string(1, c) + "\" in line " +
                               std::to_string(lineNumber) + " position " + std::to_string(i + 1) +
                               std::string(kLineBreak) + std::string(line));
    }

    // Returns true when a "--" dropped the rest of the line.
    bool readInEntry(std::string_view line, size_t i) {
        const char c = line[i];
        switch (quote_) {
            case Quote::Comment:
                if (closesComment(line, i)) quote_ = Quote::Plain;
                return false;
            case Quote::SingleQuoted:
                text_ += c;
                if (c == '\'') quote_ = Quote::Plain;
                return false;
            case Quote::DoubleQuoted:
                text_ += c;
                if (c == '"') quote_ = Quote::Plain;
                return false;
            case Quote::Plain:
                break;
        }
        const char end = mode_ == Mode::Directive ? '}' : terminator_;
        if (c == end) {
            endEntry();
            return false;
        }
        if (c == '-' && follows(line, i, '-')) return true;
        if (c == '/' && follows(line, i, '*')) {
            quote_ = Quote::Comment;
            return false;
        }
        if (c == '"') quote_ = Quote::DoubleQuoted;
        if (c == '\'') quote_ = Quote::SingleQuoted;
        text_ += c;
        return false;
    }

    void endEntry() {
        sink_(mode_ == Mode::Directive ? makeDirective(text_) : makeStatement(text_));
        text_.clear();
        mode_ = Mode::Outside;
    }

    ReadEntry makeStatement(std::string_view text) {
        ReadEntry entry;
        if (startsWithIgnoreCase(text, "describe")) {
            entry.kind = Kind::None;
        } else if (startsWithIgnoreCase(text, "commit")) {
            entry.kind = Kind::Commit;
        } else if (startsWithIgnoreCase(text, "rollback")) {
            entry.kind = Kind::RollBack;
        } else if (startsWithIgnoreCase(text, "set ")) {
            entry.text = text;
            entry.kind = Kind::Dml;
            const std::string_view rest = trim(text.substr(4));
            if (startsWithIgnoreCase(rest, "term ")) {
                const std::string_view newTerminator = trim(rest.substr(5));
                if (!newTerminator.empty()) terminator_ = newTerminator.front();
                entry.kind = Kind::None;
            }
        } else {
            entry.kind = Kind::Dml;
            entry.text = text;
        }
        return entry;
    }

    static ReadEntry makeDirective(std::string_view text) {
        ReadEntry entry;
        if (startsWithIgnoreCase(text, "$sleep")) {
            entry.kind = Kind::Sleep;
            entry.param = parseDecimalInteger(tail(text, 7, 100));
        } else if (startsWithIgnoreCase(text, "$errors")) {
            entry.kind = Kind::Errors;
            entry.param = equalsIgnoreCase(trim(tail(text, 8, 100)), "OFF") ? 0 : 1;
        } else if (startsWithIgnoreCase(text, "$ifexists")) {
            entry.kind = Kind::IfExists;
            entry.text = tail(text, 10);
        } else if (startsWithIgnoreCase(text, "$ifnotexists")) {
            entry.kind = Kind::IfNotExists;
            entry.text = tail(text, 13);
        } else if (startsWithIgnoreCase(text, "$ifnexists")) {
            entry.kind = Kind::IfNotExists;
            entry.text = tail(text, 11);
        } else if (startsWithIgnoreCase(text, "$else")) {
            entry.kind = Kind::Else;
        } else if (startsWithIgnoreCase(text, "$endif")) {
            entry.kind = Kind::EndIf;
        } else {
            entry.kind = Kind::Unknown;
        }
        return entry;
    }

    Sink sink_;
    char terminator_;
    Mode mode_ = Mode::Outside;
    Quote quote_ = Quote::Plain;
    std::string text_;
};

bool isCondition(Kind kind) { return kind == Kind::IfExists || kind == Kind::IfNotExists; }

// Calls visit(line, lineNumber) for every line of `text`, cut at CR LF, CR or
// LF and numbered from 0. A line break at the very end does not start
// another (empty) line.
void forEachLine(std::string_view text, const std::function<void(std::string_view, int)>& visit) {
    size_t start = 0;
    size_t i = 0;
    int number = 0;
    while (i < text.size()) {
        if (text[i] != '\r' && text[i] != '\n') {
            ++i;
            continue;
        }
        visit(text.substr(start, i - start), number++);
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = ++i;
    }
    if (start < text.size()) visit(text.substr(start), number);
}

void sleepFor(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

const char* statementTypeName(StatementType type) {
    switch (type) {
        case Kind::Unknown: return "sUnknown";
        case Kind::Dml: return "sDML";
        case Kind::Commit: return "sCommit";
        case Kind::RollBack: return "sRollBack";
        case Kind::Sleep: return "sSleep";
        case Kind::Errors: return "sErrors";
        case Kind::IfExists: return "sIfExists";
        case Kind::IfNotExists: return "sIfNotExists";
        case Kind::Else: return "sElseIf";
        case Kind::EndIf: return "sEndIf";
        case Kind::None: return "sNone";
    }
    return "sUnknown";
}

ScriptParser::ScriptParser() : sleeper_(sleepFor) {}

void ScriptParser::clear() {
    entries_.clear();
    texts_.clear();
    unterminated_.clear();
}

int ScriptParser::count() const { return static_cast<int>(entries_.size()); }

const ScriptParser::Entry& ScriptParser::entry(int index) const {
    if (index < 0 || index >= count()) {
        throw ScriptError("Statement index not valid: " + std::to_string(index));
    }
    return entries_[static_cast<size_t>(index)];
}

ScriptStatement ScriptParser::statement(int index) const {
    const Entry& kept = entry(index);
    const std::string_view text(texts_.data() + kept.textBegin, kept.textSize);
    ScriptStatement result;
    result.kind = kept.kind;
    result.text = isCondition(kept.kind) ? existenceQuery(text) : std::string(text);
    result.level = kept.level;
    result.param = kept.param;
    return result;
}

StatementType ScriptParser::kind(int index) const { return entry(index).kind; }

void ScriptParser::parse(const std::vector<std::string>& lines, char terminator) {
    parseLines(
        [&lines](const LineVisitor& visit) {
            for (size_t i = 0; i < lines.size(); ++i) visit(lines[i], static_cast<int>(i));
        },
        terminator);
}

void ScriptParser::parseText(std::string_view script, char terminator) {
    parseLines([script](const LineVisitor& visit) { forEachLine(script, visit); }, terminator);
}

// Reads the script twice: the first pass only counts the entries and their
// text, so that the second can store them without ever growing a container.
// Growing by doubling would hold up to three times the final size at the
// moment of a reallocation, which for a script of tiny statements is many
// times the script itself.
void ScriptParser::parseLines(const LineSource& forEachLine, char terminator) {
    clear();
    size_t entryCount = 0;
    size_t textBytes = 0;
    try {
        ScriptReader counter(
            [&](const ReadEntry& read) {
                ++entryCount;
                textBytes += read.text.size();
            },
            terminator);
        forEachLine([&counter](std::string_view line, int number) { counter.readLine(line, number); });
    } catch (const ScriptError&) {
        // The second pass stops at the same error, after the same entries.
    }
    if (entryCount > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
        textBytes > std::numeric_limits<uint32_t>::max()) {
        throw ScriptError("The script is too large to parse");
    }
    entries_.reserve(entryCount);
    texts_.reserve(textBytes);

    ScriptReader reader(
        [this](const ReadEntry& read) {
            Entry kept;
            kept.kind = read.kind;
            kept.param = read.param;
            kept.textBegin = static_cast<uint32_t>(texts_.size());
            kept.textSize = static_cast<uint32_t>(read.text.size());
            texts_.append(read.text);
            entries_.push_back(kept);
        },
        terminator);
    forEachLine([&reader](std::string_view line, int number) { reader.readLine(line, number); });
    // A statement or directive still open here has no terminator: it is not
    // an entry, and the caller decides what it means.
    unterminated_ = reader.openEntryMessage();
    checkBlocks();
}

// Gives every entry its nesting depth and rejects "$else"/"$endif" outside a
// block, a second "$else" in one block and a block left open.
void ScriptParser::checkBlocks() {
    std::vector<bool> elseSeen;  // one flag per open block, innermost last
    for (size_t i = 0; i < entries_.size(); ++i) {
        Entry& kept = entries_[i];
        bool admissible = true;
        if (kept.kind == Kind::Else) admissible = !elseSeen.empty() && !elseSeen.back();
        if (kept.kind == Kind::EndIf) admissible = !elseSeen.empty();
        if (!admissible) {
            throw ScriptError(std::to_string(i) + " - unexpected statement type: " +
                                   statementTypeName(kept.kind));
        }
        kept.level = static_cast<int32_t>(elseSeen.size());
        if (isCondition(kept.kind)) elseSeen.push_back(false);
        if (kept.kind == Kind::Else) elseSeen.back() = true;
        if (kept.kind == Kind::EndIf) elseSeen.pop_back();
    }
    if (!elseSeen.empty()) throw ScriptError("Unfinished IF clause");
}

void ScriptParser::first() {
    currentIndex_ = 0;
    // The walk from the start stops at the last entry unseen, whatever its
    // kind: a script whose entries are all directives hands its last one to
    // the executor, which has nothing to do for it.
    skipDirectives(true);
}

bool ScriptParser::eof() const { return currentIndex_ >= count(); }

void ScriptParser::next() {
    if (!eof()) ++currentIndex_;
}

void ScriptParser::reportResult(bool result) {
    const Entry& reported = entry(currentIndex_);
    const Kind kind = reported.kind;
    const int level = reported.level;
    next();
    if (isCondition(kind)) {
        const bool holds = (kind == Kind::IfExists) == result;
        if (!holds) skipFirstBranch(level);
    }
    skipDirectives(false);
}

int ScriptParser::currentIndex() const { return currentIndex_; }

bool ScriptParser::stopOnErrors() const { return stopOnErrors_; }

void ScriptParser::setSleeper(Sleeper sleeper) { sleeper_ = sleeper ? std::move(sleeper) : sleepFor; }

// Carries out the entries the executor never sees and stops on the next one it must handle.
void ScriptParser::skipDirectives(bool stopAtLastEntry) {
    while (!eof()) {
        if (stopAtLastEntry && currentIndex_ == count() - 1) return;
        const Entry& current = entries_[static_cast<size_t>(currentIndex_)];
        switch (current.kind) {
            case Kind::None:
            case Kind::EndIf:
                next();
                break;
            case Kind::Sleep:
                sleep(current.param);
                next();
                break;
            case Kind::Errors:
                stopOnErrors_ = current.param != 0;
                next();
                break;
            case Kind::Else:
                skipElseBranch();
                break;
            default:
                return;
        }
    }
}

// Reached at the end of a branch that ran: passes the else branch and its "$endif".
void ScriptParser::skipElseBranch() {
    const int level = entries_[static_cast<size_t>(currentIndex_)].level;
    while (!eof() && entries_[static_cast<size_t>(currentIndex_)].level >= level) next();
}

// The condition failed: moves past the first branch and its closing "$else" or "$endif".
void ScriptParser::skipFirstBranch(int conditionLevel) {
    while (!eof()) {
        const Entry& current = entries_[static_cast<size_t>(currentIndex_)];
        const bool endsBranch = current.kind == Kind::Else || current.kind == Kind::EndIf;
        if (endsBranch && current.level == conditionLevel + 1) break;
        next();
    }
    next();
}

void ScriptParser::sleep(int ms) {
    if (ms < 0) {
        throw ScriptError("Statement " + std::to_string(currentIndex_) +
                               ": sleep time must not be negative (" + std::to_string(ms) + " ms)");
    }
    sleeper_(ms);
}

std::vector<std::string> splitScriptLines(const std::string& text) {
    std::vector<std::string> lines;
    forEachLine(text, [&lines](std::string_view line, int) { lines.emplace_back(line); });
    return lines;
}

}  // namespace tavrix
