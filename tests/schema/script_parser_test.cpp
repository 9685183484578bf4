/*
 * Checks how ScriptParser turns script lines into a list of entries, each with a kind, a text, a
 * parameter and a nesting level. It also checks how a cursor walk over that list picks the
 * branches that run. The helpers turn a parser into comparable Entry lists or catch the message of
 * a ScriptError. The tests cover statement splitting, comments, quotes, unfinished tails, unknown
 * symbols, directives, existence queries and block levels. The execute helper stands in for an
 * executor: it calls first(), then reportResult() once per entry until eof(), answering each
 * existence query from a set of query texts.
 */
#include "schema/script_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tavrix {

namespace {

using Kind = StatementType;
using Lines = std::vector<std::string>;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// One parsed entry reduced to its kind and text, so whole lists can be compared with ==.
struct Entry {
    Kind kind;
    std::string text;
    bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
    *os << statementTypeName(e.kind) << " \"" << ::testing::PrintToString(e.text) << "\"";
}

std::vector<Entry> entries(const ScriptParser& parser) {
    std::vector<Entry> entries;
    // Entries are read by index from 0 to count() - 1, the same access an executor uses.
    for (int i = 0; i < parser.count(); ++i) {
        entries.push_back({parser.statement(i).kind, parser.statement(i).text});
    }
    return entries;
}

std::vector<Entry> parseEntries(const Lines& lines, char terminator = ';') {
    // A new parser for each call, so no terminator or entries carry over between cases.
    ScriptParser parser;
    parser.parse(lines, terminator);
    return entries(parser);
}

// The message of the ScriptError that `action` raises, or "" when it raises none.
std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ScriptError& e) {
        return e.what();
    }
    return "";
}

std::string parseError(const Lines& lines) {
    ScriptParser parser;
    return errorOf([&] { parser.parse(lines, ';'); });
}

// ---------------------------------------------------------------------------
// Splitting into statements

struct SplitCase {
    const char* name;
    Lines lines;
    std::vector<Entry> expected;
    // Most cases start with ';'; a case can set another terminator to test the caller's choice.
    char terminator = ';';
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class ScriptSplitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(ScriptSplitting, YieldsTheExpectedEntries) {
    const SplitCase& c = GetParam();
    EXPECT_EQ(parseEntries(c.lines, c.terminator), c.expected);
}

// Commit and rollback entries carry no text. DESCRIBE becomes a None entry. SET TERM becomes a
// None entry holding its text up to the old terminator, and it switches the terminator until the
// next SET TERM. Stored text joins lines with CRLF.
INSTANTIATE_TEST_SUITE_P(
    Statements, ScriptSplitting,
    ::testing::Values(
        SplitCase{"TwoOnOneLine",
                  {"create table t (a integer);commit;"},
                  {{Kind::Dml, "create table t (a integer)"}, {Kind::Commit, ""}}},
        SplitCase{"TransactionAndDescribeKinds",
                  {"COMMIT WORK;", "rollback;", "Describe table x 'y';"},
                  {{Kind::Commit, ""}, {Kind::RollBack, ""}, {Kind::None, ""}}},
        SplitCase{"SetStatementsOtherThanTermAreSentAsTheyStand",
                  {"set generator g to 5;", "set sql dialect 3;"},
                  {{Kind::Dml, "set generator g to 5"}, {Kind::Dml, "set sql dialect 3"}}},
        SplitCase{"SetTermChangesTheTerminatorAndBack",
                  {"SET TERM ^ ;", "create procedure p as", "begin", "  x = 1;", "end^", "SET TERM ; ^",
                   "commit;"},
                  {{Kind::None, "SET TERM ^ "},
                   {Kind::Dml, "create procedure p as\r\nbegin\r\n  x = 1;\r\nend"},
                   {Kind::None, "SET TERM ; "},
                   {Kind::Commit, ""}}},
        SplitCase{"SetTermTakesTheFirstCharacterOnly",
                  {"SET TERM !! ;", "select 1 from t; select 2 from t!"},
                  {{Kind::None, "SET TERM !! "}, {Kind::Dml, "select 1 from t; select 2 from t"}}},
        SplitCase{"InitialTerminatorIsTheCallers",
                  {"select 1; select 2^commit^"},
                  {{Kind::Dml, "select 1; select 2"}, {Kind::Commit, ""}},
                  '^'},
        SplitCase{"TextIsKeptUntrimmedWithItsLineBreaks",
                  {"  \tselect a,", "  b", "", "from t ;"},
                  {{Kind::Dml, "select a,\r\n  b\r\nfrom t "}}},
        SplitCase{"EveryStatementLetterStartsAStatement",
                  {"alter x;create x;drop x;execute x;grant x;insert x;merge x;recreate x;update x;"},
                  {{Kind::Dml, "alter x"},
                   {Kind::Dml, "create x"},
                   {Kind::Dml, "drop x"},
                   {Kind::Dml, "execute x"},
                   {Kind::Dml, "grant x"},
                   {Kind::Dml, "insert x"},
                   {Kind::Dml, "merge x"},
                   {Kind::Dml, "recreate x"},
                   {Kind::Dml, "update x"}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Comments, ScriptSplitting,
    ::testing::Values(
        SplitCase{"LineCommentRemovesTheLineBreak",
                  {"select a -- note", "from t;"},
                  {{Kind::Dml, "select a from t"}}},
        SplitCase{"LineCommentGluesTheNextLineOn", {"select a--x", "from t;"}, {{Kind::Dml, "select afrom t"}}},
        SplitCase{"BlockCommentVanishesFromTheStatement",
                  {"select /* c */ a from t;"},
                  {{Kind::Dml, "select  a from t"}}},
        SplitCase{"LineEndingInsideABlockCommentAddsNoBreak",
                  {"select a /* x", "y */ from t;", "select b /* z */", "from t;"},
                  {{Kind::Dml, "select a  from t"}, {Kind::Dml, "select b \r\nfrom t"}}},
        SplitCase{"CommentsBetweenStatements",
                  {"-- header", "/* several", "   lines */ commit; /*/ rollback;", "  -- done"},
                  {{Kind::Commit, ""}, {Kind::RollBack, ""}}},
        SplitCase{"SlashStarSlashIsAWholeCommentInsideAStatement",
                  {"select a /*/ b;", "c */ from t;"},
                  {{Kind::Dml, "select a  b"}, {Kind::Dml, "c */ from t"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Terminators and comment markers inside single or double quotes are plain text, and a doubled
// quote stays inside the string. A string across lines keeps its CRLF. A '}' inside a quoted
// string does not close a directive.
INSTANTIATE_TEST_SUITE_P(
    QuotedTerminators, ScriptSplitting,
    ::testing::Values(
        SplitCase{"SingleQuoted",
                  {"insert into t values ('a;b', 'it''s; -- /*');"},
                  {{Kind::Dml, "insert into t values ('a;b', 'it''s; -- /*')"}}},
        SplitCase{"DoubleQuoted", {"select \"a;b\" from t;"}, {{Kind::Dml, "select \"a;b\" from t"}}},
        SplitCase{"StringAcrossLinesKeepsItsBreak",
                  {"insert into t values ('a;", "b');"},
                  {{Kind::Dml, "insert into t values ('a;\r\nb')"}}},
        SplitCase{"InBlockComment", {"select a /* ; */ from t;"}, {{Kind::Dml, "select a  from t"}}},
        SplitCase{"InLineComment", {"select a -- ;", "from t;"}, {{Kind::Dml, "select a from t"}}},
        SplitCase{"BraceInsideADirectiveString",
                  {"{$ifexists select 1 from t where a = '}'}", "{$endif}"},
                  {{Kind::IfExists, "select 1 from t where a = '}'"}, {Kind::EndIf, ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Only entries that are finished by their terminator or closing brace are kept. An open quote
// swallows the lines after it, so "commit;" there is not an entry.
INSTANTIATE_TEST_SUITE_P(
    Unfinished, ScriptSplitting,
    ::testing::Values(
        SplitCase{"LastStatementWithoutTerminatorIsDropped",
                  {"create table a (x integer);", "select 1 from t"},
                  {{Kind::Dml, "create table a (x integer)"}}},
        SplitCase{"OpenDirectiveIsDropped", {"commit;", "{$sleep 5"}, {{Kind::Commit, ""}}},
        SplitCase{"OpenStringSwallowsTheRest", {"select 'a;", "commit;"}, {}},
        SplitCase{"OnlyCommentsAndBlanks", {"-- a", "", "  \t", "/* b", "*/"}, {}},
        SplitCase{"NoLines", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// unterminated() names what is left open at the end: the last statement trimmed of its trailing
// comment and spaces, with the current terminator, or the open directive. An open comment or
// trailing blank lines leave it empty.
TEST(ScriptParser, WhatTheScriptLeavesOpenAtItsEndIsNamed) {
    const struct {
        Lines lines;
        std::string message;
    } cases[] = {
        {{"create table a (x integer);", "  select 1", "  from t  -- no end"},
         "The last statement has no terminator \";\": select 1\r\n  from t"},
        {{"set term ^ ;", "execute block as begin end"},
         "The last statement has no terminator \"^\": execute block as begin end"},
        {{"commit;", "{$sleep 5"}, "The last directive has no closing \"}\": {$sleep 5"},
        {{"select 'a;", "commit;"}, "The last statement has no terminator \";\": select 'a;\r\ncommit;"},
        {{"select 1;", "/* an open comment"}, ""},
        {{"select 1;", "-- a", ""}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ScriptParser parser;
        parser.parse(c.lines, ';');
        EXPECT_EQ(parser.unterminated(), c.message);
    }
    ScriptParser parser;
    // The first parse leaves "select 1" open; the second must clear that leftover instead of
    // reporting it.
    parser.parse({"select 1"}, ';');
    parser.parse({"select 1;"}, ';');
    EXPECT_EQ(parser.unterminated(), "") << "each parse starts afresh";
}

TEST(ScriptParser, ParseStartsAgainFromAnEmptyListAndTheGivenTerminator) {
    ScriptParser parser;
    // SET TERM moves the terminator to '^', but the next parse starts again from the ';' passed in
    // and from an empty list.
    parser.parse({"SET TERM ^ ;", "commit^"}, ';');
    ASSERT_EQ(parser.count(), 2);
    parser.parse({"rollback;"}, ';');
    EXPECT_EQ(entries(parser), (std::vector<Entry>{{Kind::RollBack, ""}}));
}

// ---------------------------------------------------------------------------
// Characters that cannot begin anything

struct SymbolCase {
    Lines lines;
    std::string message;
};

class UnknownSymbol : public ::testing::TestWithParam<SymbolCase> {};

TEST_P(UnknownSymbol, NamesTheCharacterItsPlaceAndTheLine) {
    EXPECT_EQ(parseError(GetParam().lines), GetParam().message);
}

// Line numbers count from zero and positions from one. The message ends with CRLF and the whole
// line. A lone '-', a lone '/', a '{' not followed by '$' and a stray '}' are each refused, as is
// the first byte of a byte-order mark.
INSTANTIATE_TEST_SUITE_P(
    ScriptParser, UnknownSymbol,
    ::testing::Values(
        SymbolCase{{"\xEF\xBB\xBF" "create table t (a integer);"},
                   "Unknown symbol \"\xEF\" in line 0 position 1\r\n\xEF\xBB\xBF" "create table t (a integer);"},
        SymbolCase{{"1 select"}, "Unknown symbol \"1\" in line 0 position 1\r\n1 select"},
        SymbolCase{{"(select 1);"}, "Unknown symbol \"(\" in line 0 position 1\r\n(select 1);"},
        SymbolCase{{";"}, "Unknown symbol \";\" in line 0 position 1\r\n;"},
        SymbolCase{{"commit;", "  select 1; -x"}, "Unknown symbol \"-\" in line 1 position 13\r\n  select 1; -x"},
        SymbolCase{{"", "commit; -"}, "Unknown symbol \"-\" in line 1 position 9\r\ncommit; -"},
        SymbolCase{{"/ x"}, "Unknown symbol \"/\" in line 0 position 1\r\n/ x"},
        SymbolCase{{"{ $sleep 1}"}, "Unknown symbol \"{\" in line 0 position 1\r\n{ $sleep 1}"},
        SymbolCase{{"commit;}"}, "Unknown symbol \"}\" in line 0 position 8\r\ncommit;}"},
        SymbolCase{{"with x as (select 1) select * from x;"},
                   "Unknown symbol \"w\" in line 0 position 1\r\nwith x as (select 1) select * from x;"}));

TEST(ScriptParser, ErrorLeavesTheEntriesBuiltSoFar) {
    ScriptParser parser;
    // The two finished entries before the bad line stay in the list after the throw.
    EXPECT_THROW(parser.parse({"commit;", "select 1 from t;", "#"}, ';'), ScriptError);
    EXPECT_EQ(parser.count(), 2);
}

// ---------------------------------------------------------------------------
// Directives

struct DirectiveCase {
    std::string line;
    Kind kind;
    int param;
};

class Directive : public ::testing::TestWithParam<DirectiveCase> {};

TEST_P(Directive, GivesKindAndParameter) {
    ScriptParser parser;
    parser.parse({GetParam().line}, ';');
    ASSERT_EQ(parser.count(), 1);
    EXPECT_EQ(parser.statement(0).kind, GetParam().kind);
    EXPECT_EQ(parser.statement(0).param, GetParam().param);
    EXPECT_EQ(parser.statement(0).text, "");
}

// Directive names ignore case and extra spaces. The sleep parameter may carry a sign. "errors off"
// gives 0, while "errors" alone or "on" gives 1. An unknown name gives Unknown with 0. Directive
// entries carry no text.
INSTANTIATE_TEST_SUITE_P(ScriptParser, Directive,
                         ::testing::Values(DirectiveCase{"{$sleep 250}", Kind::Sleep, 250},
                                           DirectiveCase{"{$SLEEP   +7}", Kind::Sleep, 7},
                                           DirectiveCase{"{$sleep -5}", Kind::Sleep, -5},
                                           DirectiveCase{"{$errors off}", Kind::Errors, 0},
                                           DirectiveCase{"{$Errors  OFF }", Kind::Errors, 0},
                                           DirectiveCase{"{$errors}", Kind::Errors, 1},
                                           DirectiveCase{"{$errors on}", Kind::Errors, 1},
                                           DirectiveCase{"{$pause 5}", Kind::Unknown, 0}));

TEST(ScriptParser, SleepArgumentMustBeADecimalInteger) {
    // Only spaces before the argument are skipped. A trailing space, an empty argument, hex, a
    // double sign, or a value beyond the 32-bit range (2147483647) is refused with the argument
    // quoted.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{$sleep abc}", "'abc' is not a valid integer value"},
        {"{$sleep 250 }", "'250 ' is not a valid integer value"},
        {"{$sleep}", "'' is not a valid integer value"},
        {"{$sleep 0x10}", "'0x10' is not a valid integer value"},
        {"{$sleep +-5}", "'+-5' is not a valid integer value"},
        {"{$sleep 99999999999}", "'99999999999' is not a valid integer value"},
    };
    for (const auto& [line, message] : cases) EXPECT_EQ(parseError({line}), message) << line;
}

// ---------------------------------------------------------------------------
// Existence queries

struct QueryCase {
    std::string line;
    Kind kind;
    std::string queryEnd;
};

class ExistenceQuery : public ::testing::TestWithParam<QueryCase> {};

TEST_P(ExistenceQuery, LooksTheObjectUpByItsUpperCaseName) {
    ScriptParser parser;
    parser.parse({GetParam().line, "{$endif}"}, ';');
    EXPECT_EQ(parser.statement(0).kind, GetParam().kind);
    EXPECT_THAT(parser.statement(0).text, EndsWith(GetParam().queryEnd));
}

// The kind keyword ignores case and IFNEXISTS also means ifnotexists. The name is upper-cased and
// trimmed, then becomes a catalogue query ending in the condition shown.
INSTANTIATE_TEST_SUITE_P(
    ScriptParser, ExistenceQuery,
    ::testing::Values(
        QueryCase{"{$ifexists TABLE foo}", Kind::IfExists, "rdb$relation_name = 'FOO'"},
        QueryCase{"{$ifnotexists table shd$log}", Kind::IfNotExists, "rdb$relation_name = 'SHD$LOG'"},
        QueryCase{"{$IFNEXISTS  Generator  gen_x  }", Kind::IfNotExists, "rdb$generator_name = 'GEN_X'"},
        QueryCase{"{$ifexists domain d}", Kind::IfExists, "rdb$field_name = 'D'"},
        QueryCase{"{$ifexists view v}", Kind::IfExists, "rdb$view_blr is not null  and (rdb$system_flag "
                                                         "is null or rdb$system_flag = 0)  and "
                                                         "rdb$relation_name = 'V'"},
        QueryCase{"{$ifexists procedure p}", Kind::IfExists, "rdb$procedure_name = 'P'"},
        QueryCase{"{$ifexists trigger t}", Kind::IfExists, "RDB$TRIGGER_NAME = 'T'"},
        QueryCase{"{$ifexists exception e}", Kind::IfExists, "rdb$exception_name = 'E'"},
        QueryCase{"{$ifexists index i}", Kind::IfExists, "RDB$INDEX_NAME = 'I'"},
        QueryCase{"{$ifexists constraint c}", Kind::IfExists, "RDB$CONSTRAINT_NAME = 'C'"},
        QueryCase{"{$ifexists udf f}", Kind::IfExists, "rdb$function_name = 'F'"},
        // Only ASCII letters are upper-cased; other code-page bytes stay as they are.
        QueryCase{"{$ifexists table t\xE4x}", Kind::IfExists, "rdb$relation_name = 'T\xE4X'"},
        // A quote in the name is doubled, so the name cannot leave the string literal.
        QueryCase{"{$ifexists TABLE x' or ''='}", Kind::IfExists,
                  "rdb$relation_name = 'X'' OR ''''='''"}));

TEST(ScriptParser, TableQueryIsTheFullCatalogueLookup) {
    ScriptParser parser;
    parser.parse({"{$ifexists TABLE foo}", "{$endif}"}, ';');
    // The table query passes over views (rdb$view_blr set) and system relations, so only user
    // tables match.
    EXPECT_EQ(parser.statement(0).text,
              "select 1 from rdb$relations where rdb$view_blr is null  and (rdb$system_flag is null or "
              "rdb$system_flag = 0)  and rdb$relation_name = 'FOO'");
}

TEST(ScriptParser, OtherObjectTextIsTheQueryItself) {
    ScriptParser parser;
    // When the first word names no known object kind, the trimmed text is used as the query as it
    // stands.
    parser.parse({"{$ifexists   select 1 from rdb$database  }", "{$endif}"}, ';');
    EXPECT_EQ(parser.statement(0).text, "select 1 from rdb$database");
}

// ---------------------------------------------------------------------------
// Conditional blocks

std::vector<int> levels(const ScriptParser& parser) {
    std::vector<int> levels;
    for (int i = 0; i < parser.count(); ++i) levels.push_back(parser.statement(i).level);
    return levels;
}

TEST(ScriptParser, LevelsFollowTheNesting) {
    ScriptParser parser;
    parser.parse({"{$ifexists a}", "select 'A';", "{$else}", "select 'B';", "{$endif}", "select 'C';"}, ';');
    // The block's if entry sits at the outer level, while else, endif and the body sit one level
    // deeper: {0, 1, 1, 1, 1, 0}.
    EXPECT_EQ(levels(parser), (std::vector<int>{0, 1, 1, 1, 1, 0}));

    parser.parse({"{$ifexists a}", "{$ifexists b}", "select 1;", "{$else}", "{$endif}", "{$else}",
                  "{$ifnexists c}", "{$endif}", "{$endif}"},
                 ';');
    EXPECT_EQ(levels(parser), (std::vector<int>{0, 1, 2, 2, 2, 1, 1, 2, 1}));
}

TEST(ScriptParser, MisplacedBlockDirectivesAreRejected) {
    const std::vector<std::pair<Lines, std::string>> cases = {
        {{"{$else}", "commit;"}, "0 - unexpected statement type: sElseIf"},
        {{"commit;", "{$endif}"}, "1 - unexpected statement type: sEndIf"},
        {{"{$ifexists a}", "{$else}", "{$else}", "{$endif}"}, "2 - unexpected statement type: sElseIf"},
        {{"{$ifexists a}", "select 1;", "{$endif}", "select 2;", "select 3;", "commit;", "commit;", "{$endif}"},
         "7 - unexpected statement type: sEndIf"},
        {{"{$ifexists a}", "commit;"}, "Unfinished IF clause"},
        {{"{$ifexists a}", "{$ifexists b}", "{$else}", "{$endif}"}, "Unfinished IF clause"},
    };
    for (const auto& [lines, message] : cases) EXPECT_EQ(parseError(lines), message) << lines.front();
}

// ---------------------------------------------------------------------------
// The cursor, walked the way an executor walks it

struct WalkLog {
    std::vector<std::string> executed;  // Dml texts, in order
    std::vector<Kind> shown;            // every entry handed to the executor
};

// Executes Dml entries by recording them and answers existence queries with
// `exists` (the query text in, "a row came back" out).
WalkLog execute(ScriptParser& parser, const std::function<bool(const std::string&)>& exists) {
    WalkLog run;
    parser.first();
    for (int steps = 0; !parser.eof(); ++steps) {
        // The step cap turns a cursor that never reaches eof() into a failed test instead of a
        // hang.
        if (steps > 1000) {
            ADD_FAILURE() << "cursor does not reach the end";
            break;
        }
        const ScriptStatement& entry = parser.statement(parser.currentIndex());
        run.shown.push_back(entry.kind);
        // Entries that are not queries report true, so the parser must not treat that value as a
        // query result.
        bool rowReturned = true;  // a non-query result that the parser must ignore
        if (entry.kind == Kind::Dml) run.executed.push_back(entry.text);
        if (entry.kind == Kind::IfExists || entry.kind == Kind::IfNotExists) {
            rowReturned = exists(entry.text);
        }
        parser.reportResult(rowReturned);
    }
    return run;
}

std::function<bool(const std::string&)> existingObjects(std::set<std::string> objects) {
    // The answer depends only on the exact query text. With "A" or "T" as the object, that text is
    // the letter itself, since no object kind is named.
    return [objects](const std::string& query) { return objects.count(query) > 0; };
}

struct BranchCase {
    std::set<std::string> existing;
    std::vector<std::string> executed;
};

class NestedBlocks : public ::testing::TestWithParam<BranchCase> {};

TEST_P(NestedBlocks, RunExactlyTheChosenBranch) {
    ScriptParser parser;
    parser.parse({"select before;", "{$ifexists A}", "{$ifexists B}", "select X;", "{$else}", "select Y;",
                  "{$endif}", "{$else}", "select Z;", "{$endif}", "select after;"},
                 ';');
    // With A and B both present, X runs. With only A, Y runs. Without A, Z runs even if B exists,
    // because the inner condition is never asked.
    EXPECT_EQ(execute(parser, existingObjects(GetParam().existing)).executed, GetParam().executed);
}

INSTANTIATE_TEST_SUITE_P(
    ScriptParser, NestedBlocks,
    ::testing::Values(BranchCase{{"A", "B"}, {"select before", "select X", "select after"}},
                      BranchCase{{"A"}, {"select before", "select Y", "select after"}},
                      BranchCase{{}, {"select before", "select Z", "select after"}},
                      BranchCase{{"B"}, {"select before", "select Z", "select after"}}));

TEST(ScriptParser, ScriptEndingInABlockReachesTheEndWhicheverBranchRuns) {
    const Lines script = {"commit;", "{$ifnotexists T}", "create table t (a integer);", "{$else}",
                          "alter table t add b integer;", "{$endif}"};
    for (const bool tableExists : {false, true}) {
        ScriptParser parser;
        parser.parse(script, ';');
        const WalkLog run = execute(parser, existingObjects(tableExists ? std::set<std::string>{"T"}
                                                                    : std::set<std::string>{}));
        // Whichever branch runs, the walk must reach eof() instead of stopping inside the final
        // block.
        EXPECT_TRUE(parser.eof());
        EXPECT_EQ(run.executed, std::vector<std::string>{tableExists ? "alter table t add b integer"
                                                                     : "create table t (a integer)"});
    }
}

TEST(ScriptParser, FailedConditionWithoutElseSkipsTheBlock) {
    ScriptParser parser;
    parser.parse({"{$ifexists A}", "select 1;", "{$endif}", "select 2;"}, ';');
    EXPECT_EQ(execute(parser, existingObjects({})).executed, std::vector<std::string>{"select 2"});
}

TEST(ScriptParser, ExecutorSeesOnlyEntriesItActsOn) {
    ScriptParser parser;
    parser.parse({"SET TERM ^ ;", "describe x^", "{$sleep 0}", "{$errors off}", "commit^", "{$what}",
                  "{$ifexists A}", "rollback^", "{$endif}", "SET TERM ; ^", "select 1;"},
                 ';');
    const WalkLog run = execute(parser, existingObjects({"A"}));
    // SET TERM, DESCRIBE, sleep, errors, else and endif entries are passed over; an unknown
    // directive is still handed to the executor.
    EXPECT_EQ(run.shown, (std::vector<Kind>{Kind::Commit, Kind::Unknown, Kind::IfExists, Kind::RollBack,
                                            Kind::Dml}));
}

TEST(ScriptParser, EmptyScriptIsAtTheEndAfterFirst) {
    ScriptParser parser;
    parser.parse({"-- nothing but comments", "/* and", "blanks */", "   "}, ';');
    EXPECT_EQ(parser.count(), 0);
    parser.first();
    EXPECT_TRUE(parser.eof());
}

TEST(ScriptParser, FirstHandsOverTheLastEntryUnseen) {
    // From the start the cursor stops on the last entry whatever its kind, so a
    // script of directives only shows its last one to the executor, whose
    // report then ends the walk without carrying that directive out.
    std::vector<int> sleeps;
    ScriptParser parser;
    parser.setSleeper([&](int ms) { sleeps.push_back(ms); });
    parser.parse({"{$errors off}", "{$sleep 250}"}, ';');
    const WalkLog run = execute(parser, existingObjects({}));
    EXPECT_EQ(run.shown, std::vector<Kind>{Kind::Sleep});
    // {$errors off} was applied as the cursor passed it on the way to the last entry.
    EXPECT_FALSE(parser.stopOnErrors());
    EXPECT_TRUE(sleeps.empty());
}

TEST(ScriptParser, SleepPausesWhenTheCursorPasses) {
    std::vector<int> sleeps;
    ScriptParser parser;
    parser.setSleeper([&](int ms) { sleeps.push_back(ms); });
    parser.parse({"commit;", "{$sleep 250}", "commit;"}, ';');
    // first() stops on the commit without sleeping. The report moves past the sleep entry, calls
    // the sleeper with 250 and stops on the second commit at index 2.
    parser.first();
    EXPECT_TRUE(sleeps.empty());
    parser.reportResult(false);
    EXPECT_EQ(sleeps, std::vector<int>{250});
    EXPECT_EQ(parser.currentIndex(), 2);
}

TEST(ScriptParser, NegativeSleepEndsTheRun) {
    ScriptParser parser;
    parser.setSleeper([](int) { FAIL() << "must not sleep"; });
    parser.parse({"commit;", "{$sleep -5}", "commit;"}, ';');
    parser.first();
    // A negative pause throws, with -5 in the message, as the cursor passes it, and the sleeper is
    // never called.
    EXPECT_THAT(errorOf([&] { parser.reportResult(false); }), HasSubstr("-5"));
}

TEST(ScriptParser, ErrorsDirectiveSetsStopOnErrors) {
    ScriptParser parser;
    // Before any parse this is true; it then follows each errors entry the cursor passes.
    EXPECT_TRUE(parser.stopOnErrors());
    parser.parse({"{$errors off}", "commit;", "{$errors}", "commit;"}, ';');
    parser.first();
    EXPECT_FALSE(parser.stopOnErrors());
    parser.reportResult(false);
    EXPECT_TRUE(parser.stopOnErrors());
}

TEST(ScriptParser, BadIndexIsReported) {
    ScriptParser parser;
    parser.parse({"commit;", "rollback;"}, ';');
    EXPECT_EQ(errorOf([&] { parser.statement(-1); }), "Statement index not valid: -1");
    EXPECT_EQ(errorOf([&] { parser.statement(2); }), "Statement index not valid: 2");
    // Reporting with the cursor off the list is a misuse too.
    EXPECT_EQ(errorOf([&] { parser.reportResult(true); }), "Statement index not valid: -1");
}

// ---------------------------------------------------------------------------

TEST(splitScriptLines, BreaksAtCrLfCrAndLf) {
    // CRLF, CR and LF each end one line. A trailing break adds no empty last line, "\r\r\n" is a
    // CR then a CRLF, which makes one empty line, and empty text gives no lines.
    const std::vector<std::pair<std::string, Lines>> cases = {
        {"", {}},
        {"select 1;", {"select 1;"}},
        {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\r\r\nb", {"a", "", "b"}},
        {"\r\n", {""}},
    };
    for (const auto& [text, lines] : cases) EXPECT_EQ(splitScriptLines(text), lines) << text;
}

}  // namespace

}  // namespace tavrix
