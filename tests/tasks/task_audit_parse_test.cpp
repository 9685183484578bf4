// Reading the column lines of an audit row back into columns and values.
#include <gtest/gtest.h>

#include "tasks/task_audit.h"

namespace tavrix {

namespace {

TEST(TaskAuditParse, LinesBecomeColumnsWithTheirOldAndNewValues) {
    struct Case {
        const char* line;
        TaskColumnChange expected;
    };
    const Case cases[] = {
        {"TASK_ACTIVE: 0 -> 1", {"TASK_ACTIVE", "0", "1"}},
        {"FIRST_RUN: NULL -> 2026-12-14", {"FIRST_RUN", std::nullopt, "2026-12-14"}},
        {"NAME: 'a' -> NULL", {"NAME", "a", std::nullopt}},
        // Quotes doubled, escapes, and the arrow and "NULL" inside a text.
        {"NAME: 'it''s -> x' -> 'NULL'", {"NAME", "it's -> x", "NULL"}},
        {"TASK_CODE: 'a\\nb\\r\\\\c' -> ''", {"TASK_CODE", "a\nb\r\\c", ""}},
        {"SMTPPassword: *** -> NULL", {"SMTPPassword", "***", std::nullopt}},
        // Not in the form: kept whole.
        {"no colon here", {"no colon here", std::nullopt, std::nullopt}},
        {"NAME: 'open -> 'x'", {"NAME: 'open -> 'x'", std::nullopt, std::nullopt}},
        {"NAME: 'a' 'b'", {"NAME: 'a' 'b'", std::nullopt, std::nullopt}},
        {"NAME: 'a' -> 'b' trailing", {"NAME: 'a' -> 'b' trailing", std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) {
        const auto parsed = parseTaskChanges(c.line);
        ASSERT_EQ(parsed.size(), 1u) << c.line;
        EXPECT_EQ(parsed[0], c.expected) << c.line;
    }
}

TEST(TaskAuditParse, EveryNonEmptyLineIsOneColumn) {
    EXPECT_EQ(parseTaskChanges("A: 1 -> 2\r\n\nB: NULL -> 'x'\n").size(), 2u);
    EXPECT_TRUE(parseTaskChanges("").empty());
}

}  // namespace

}  // namespace tavrix
