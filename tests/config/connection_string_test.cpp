#include "config/connection_string.h"

#include <gtest/gtest.h>

#include "config/exceptions.h"

TEST(ConnectionString, ComposedAndSplitBackForEveryProtocol) {
    const struct {
        DBProtocol protocol;
        std::string server, path, fullPath;
    } cases[] = {
        {DBProtocol::TCP, "srv", R"(C:\db\x.fdb)", R"(srv:C:\db\x.fdb)"},
        {DBProtocol::SPX, "srv", R"(C:\db\x.fdb)", R"(srv@C:\db\x.fdb)"},
        {DBProtocol::NetBEUI, "srv", R"(C:\db\x.fdb)", R"(\\srv\C:\db\x.fdb)"},
        {DBProtocol::Local, "", R"(C:\db\x.fdb)", R"(C:\db\x.fdb)"},
        {DBProtocol::TCP, "srv", "/var/db/x.fdb", "srv:/var/db/x.fdb"},
        {DBProtocol::TCP, "srv/3051", "/var/db/a@b.fdb", "srv/3051:/var/db/a@b.fdb"},
        {DBProtocol::TCP, "srv", "employee", "srv:employee"},
        {DBProtocol::TCP, "", "/db.fdb", ":/db.fdb"},
        {DBProtocol::SPX, "srv", "/var/db/x.fdb", "srv@/var/db/x.fdb"},
        {DBProtocol::NetBEUI, "srv", "", R"(\\srv\)"},
        {DBProtocol::Local, "", "/var/db/a@b:c.fdb", "/var/db/a@b:c.fdb"},
        {DBProtocol::Local, "", "employee", "employee"},
        {DBProtocol::Local, "", "", ""},
    };
    for (const auto& c : cases) {
        const std::string server = c.protocol == DBProtocol::Local ? "ignored" : c.server;
        EXPECT_EQ(BuildFullPath(server, c.protocol, c.path), c.fullPath);
        EXPECT_EQ(SplitFullPath(c.fullPath), (TFullPathParts{c.protocol, c.server, c.path})) << c.fullPath;
    }
    EXPECT_EQ(BuildFullPath("srv", InvalidDBProtocol, "x"), std::nullopt);
}

TEST(ConnectionString, NetBEUIWithoutPathCannotBeSplit) {
    for (const char* fullPath : {R"(\\srv)", R"(\\)"}) {
        try {
            SplitFullPath(fullPath);
            ADD_FAILURE() << fullPath;
        } catch (const EOperationError& e) {
            EXPECT_STREQ(e.what(), "Database name decomposition error");
        }
    }
}
