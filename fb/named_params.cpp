/*
 * Rewrites SQL that uses :NAME parameters into the positional ? form, and returns the names in
 * order of appearance, upper-cased, one per occurrence. translateNamedParams walks the text once.
 * skippedLength copies literals, quoted names and comments whole, so a colon or question mark
 * inside them is left alone. isPsqlDefinition, built on leadingWords, recognises EXECUTE BLOCK and
 * CREATE, ALTER or RECREATE of a routine; such text is returned unchanged with no names. Mixing ?
 * with :NAME throws fb::Error.
 */
#include "fb/named_params.h"

#include <cctype>

#include "common/text.h"
#include "fb/error.h"

namespace tavrix {

namespace fb::detail {

namespace {

bool isNameStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

// Length of the literal, quoted name or comment starting at `i`, or 0 when
// none starts there.
size_t skippedLength(const std::string& sql, size_t i) {
    const size_t n = sql.size();
    const char c = sql[i];
    const char next = i + 1 < n ? sql[i + 1] : '\0';
    // For "a 'x:y' b" at i=2, the closing quote is found at 6, giving 7 - 2 = 5, so ":y" is copied
    // as text. With no closing delimiter, the rest of the text is skipped.
    auto until = [&](const std::string& end, size_t from) {
        const size_t at = sql.find(end, from);
        return (at == std::string::npos ? n : at + end.size()) - i;
    };
    if (c == '\'' || c == '"') return until(std::string(1, c), i + 1);  // '' inside is two literals in a row
    if (c == '-' && next == '-') return until("\n", i + 2);
    if (c == '/' && next == '*') return until("*/", i + 2);
    // A q right after a name character ends that name and does not start a q'...' literal.
    const bool startsWord = i == 0 || !isNameChar(sql[i - 1]);
    if ((c == 'q' || c == 'Q') && next == '\'' && startsWord && i + 2 < n) {
        // Alternative literal q'<delimiter>...<closing delimiter>'
        const char open = sql[i + 2];
        const char close = open == '('   ? ')'
                           : open == '[' ? ']'
                           : open == '{' ? '}'
                           : open == '<' ? '>'
                                         : open;
        return until(std::string{close, '\''}, i + 3);
    }
    return 0;
}

// Upper-cased words at the start of the text, comments and blanks skipped.
std::vector<std::string> leadingWords(const std::string& sql, size_t count) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < sql.size() && words.size() < count) {
        if (std::isspace(static_cast<unsigned char>(sql[i]))) {
            ++i;
        } else if (sql.compare(i, 2, "--") == 0 || sql.compare(i, 2, "/*") == 0) {
            i += skippedLength(sql, i);
        } else if (isNameStart(sql[i])) {
            const size_t start = i;
            while (i < sql.size() && isNameChar(sql[i])) ++i;
            words.push_back(toUpperAscii(sql.substr(start, i - start)));
        } else {
            // Any other character, such as "(" or ";", ends the scan, so fewer words than asked
            // for may come back.
            break;
        }
    }
    return words;
}

bool isRoutineKind(const std::string& word) {
    return word == "PROCEDURE" || word == "TRIGGER" || word == "FUNCTION" || word == "PACKAGE";
}

}  // namespace

bool isPsqlDefinition(const std::string& sql) {
    const std::vector<std::string> w = leadingWords(sql, 4);
    // Missing words read as empty, so a text that is too short matches none of the kinds.
    auto at = [&](size_t k) { return k < w.size() ? w[k] : std::string(); };
    if (at(0) == "EXECUTE") return at(1) == "BLOCK";
    if (at(0) == "ALTER" || at(0) == "RECREATE") return isRoutineKind(at(1));
    if (at(0) == "CREATE") {
        if (at(1) == "OR" && at(2) == "ALTER") return isRoutineKind(at(3));
        return isRoutineKind(at(1));
    }
    return false;
}

TranslatedSql translateNamedParams(const std::string& sql) {
    TranslatedSql result;
    if (isPsqlDefinition(sql)) {
        result.sql = sql;
        return result;
    }
    bool positional = false;
    std::string out;
    out.reserve(sql.size());
    for (size_t i = 0; i < sql.size();) {
        if (const size_t skip = skippedLength(sql, i)) {
            out.append(sql, i, skip);
            i += skip;
        } else if (sql[i] == ':' && i + 1 < sql.size() && isNameStart(sql[i + 1])) {
            size_t end = i + 1;
            while (end < sql.size() && isNameChar(sql[end])) ++end;
            // For "a = :id or b = :Id", this gives the names ID, ID and the text "a = ? or b = ?";
            // each occurrence takes its own slot.
            result.names.push_back(toUpperAscii(sql.substr(i + 1, end - i - 1)));
            out += '?';
            i = end;
        } else {
            // Only question marks outside literals and comments count, because skipped text is
            // handled first.
            positional = positional || sql[i] == '?';
            out += sql[i++];
        }
    }
    if (positional && !result.names.empty())
        throw Error("Positional (?) and named (:NAME) parameters cannot be mixed in one statement");
    result.sql = result.names.empty() ? sql : std::move(out);
    return result;
}

}  // namespace fb::detail

}  // namespace tavrix
