/*
 * Tests composing a connection string from server, protocol and database path, splitting it back,
 * and reading protocol names. Each table row is checked both ways, so TCP "server:path", SPX
 * "server@path", NetBEUI "\\server\path" and Local's bare path must all round trip. A NetBEUI
 * string with no backslash after the server is refused with a fixed message.
 */
#include "config/connection_string.h"

#include <gtest/gtest.h>

#include <optional>

#include "common/errors.h"

namespace tavrix {

TEST(ConnectionString, ComposedAndSplitBackForEveryProtocol) {
    const struct {
        DbProtocol protocol;
        std::string server, path, fullPath;
    } cases[] = {
        {DbProtocol::TCP, "srv", R"(C:\db\x.fdb)", R"(srv:C:\db\x.fdb)"},
        {DbProtocol::SPX, "srv", R"(C:\db\x.fdb)", R"(srv@C:\db\x.fdb)"},
        {DbProtocol::NetBEUI, "srv", R"(C:\db\x.fdb)", R"(\\srv\C:\db\x.fdb)"},
        {DbProtocol::Local, "", R"(C:\db\x.fdb)", R"(C:\db\x.fdb)"},
        {DbProtocol::TCP, "srv", "/var/db/x.fdb", "srv:/var/db/x.fdb"},
        {DbProtocol::TCP, "srv/3051", "/var/db/a@b.fdb", "srv/3051:/var/db/a@b.fdb"},
        {DbProtocol::TCP, "srv", "employee", "srv:employee"},
        {DbProtocol::TCP, "", "/db.fdb", ":/db.fdb"},
        {DbProtocol::SPX, "srv", "/var/db/x.fdb", "srv@/var/db/x.fdb"},
        {DbProtocol::NetBEUI, "srv", "", R"(\\srv\)"},
        {DbProtocol::Local, "", "/var/db/a@b:c.fdb", "/var/db/a@b:c.fdb"},
        {DbProtocol::Local, "", "employee", "employee"},
        {DbProtocol::Local, "", "", ""},
    };
    // The row with an empty server and "/db.fdb" gives ":/db.fdb", which splits back as TCP with
    // an empty server.
    for (const auto& c : cases) {
        // For Local a filler server is passed, showing buildFullPath drops it; the split then
        // yields the row's empty server.
        const std::string server = c.protocol == DbProtocol::Local ? "ignored" : c.server;
        EXPECT_EQ(buildFullPath(server, c.protocol, c.path), c.fullPath);
        EXPECT_EQ(splitFullPath(c.fullPath), (ConnectionParts{c.protocol, c.server, c.path})) << c.fullPath;
    }
    // An invalid protocol gives no string at all rather than a guessed form.
    EXPECT_EQ(buildFullPath("srv", kInvalidDbProtocol, "x"), std::nullopt);
}

TEST(ConnectionString, ProtocolNamesReadWithoutRegardToAsciiCase) {
    const struct {
        const char* name;
        std::optional<DbProtocol> protocol;
    } cases[] = {
        {"TCP", DbProtocol::TCP},
        {"tcp", DbProtocol::TCP},
        {"NetBEUI", DbProtocol::NetBEUI},
        {"NETBEUI", DbProtocol::NetBEUI},
        {"spx", DbProtocol::SPX},
        {"lOCAL", DbProtocol::Local},
        {"", std::nullopt},
        {"TCP ", std::nullopt},
        {"TC", std::nullopt},
        {"TCPX", std::nullopt},
        {"NamedPipe", std::nullopt},
        {"T\xC7P", std::nullopt},
    };
    // The whole name must match: a trailing blank, a prefix, an extension or a non-ASCII byte in
    // place of a letter all fail.
    for (const auto& c : cases) EXPECT_EQ(dbProtocolFromName(c.name), c.protocol) << c.name;
    for (DbProtocol protocol : {DbProtocol::TCP, DbProtocol::NetBEUI, DbProtocol::SPX, DbProtocol::Local})
        EXPECT_EQ(dbProtocolFromName(dbProtocolName(protocol)), protocol);
    // The invalid protocol has an empty name, which in turn reads as no protocol.
    EXPECT_EQ(dbProtocolName(kInvalidDbProtocol), "");
}

TEST(ConnectionString, NetBEUIWithoutPathCannotBeSplit) {
    // Without the backslash after the server, server and path cannot be told apart; "\\srv\" with
    // an empty path does split, as the table above shows.
    for (const char* fullPath : {R"(\\srv)", R"(\\)"}) {
        try {
            splitFullPath(fullPath);
            ADD_FAILURE() << fullPath;
        } catch (const ConfigError& e) {
            EXPECT_STREQ(e.what(), "Database name decomposition error");
        }
    }
}

}  // namespace tavrix
