/*
 * Checks how the client library loader reports failures and how transaction parameter names become
 * parameter-block bytes. None of these tests needs a running server.
 */
#include "fb/client.h"

#include <gtest/gtest.h>

#include "fb/error.h"
#include "fb/tpb.h"

namespace tavrix {

// Loading a path that does not exist must name that path and say "not found". Such a loader error
// carries no server status codes, unlike the conversion error in query_test.
TEST(Client, MissingLibraryNamesThePathTried) {
    try {
        fb::Client::load("/nonexistent/libfbclient.so");
        FAIL() << "no error";
    } catch (const fb::Error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/libfbclient.so"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("not found"), std::string::npos) << e.what();
        EXPECT_TRUE(e.codes().empty());
    }
}

// A library that loads but lacks the entry point is refused, and the message names the missing
// symbol.
TEST(Client, LibraryWithoutTheEntryPointIsRefused) {
    try {
        fb::Client::load("libz.so.1");
        FAIL() << "no error";
    } catch (const fb::Error& e) {
        EXPECT_NE(std::string(e.what()).find("fb_get_master_interface"), std::string::npos) << e.what();
    }
}

TEST(Transaction, ParameterNamesMakeTheTpb) {
    using Bytes = std::vector<unsigned char>;
    // Every non-empty block starts with the same leading byte, then one tag per name in the order
    // given. Names match regardless of case, as WAIT shows, and an empty list yields no block at
    // all.
    EXPECT_EQ(fb::detail::buildTpb({"read", "nowait", "read_committed"}), (Bytes{3, 8, 7, 15}));
    EXPECT_EQ(fb::detail::buildTpb({"write", "nowait", "read_committed", "rec_version"}),
              (Bytes{3, 9, 7, 15, 17}));
    EXPECT_EQ(fb::detail::buildTpb({"write", "nowait", "concurrency"}), (Bytes{3, 9, 7, 2}));
    EXPECT_EQ(fb::detail::buildTpb({"WAIT", "consistency", "no_rec_version"}), (Bytes{3, 6, 1, 18}));
    EXPECT_TRUE(fb::detail::buildTpb({}).empty());
    // Asking for read and snapshot together is refused by tpbTags.
    EXPECT_THROW(fb::detail::tpbTags({"read", "snapshot"}), fb::Error);
    // isc_tpb_lock_timeout (21) with a 4-byte little-endian value.
    EXPECT_EQ(fb::detail::buildTpb({"write", "wait", "read_committed", "rec_version", "lock_timeout=10"}),
              (Bytes{3, 9, 6, 15, 17, 21, 4, 10, 0, 0, 0}));
    // The timeout must be digits only and fit its four bytes, so an empty, negative, trailing-text
    // or 9999999999 value is refused.
    for (const char* bad : {"lock_timeout=", "lock_timeout=-1", "lock_timeout=1x", "lock_timeout=9999999999"})
        EXPECT_THROW(fb::detail::tpbTags({"wait", bad}), fb::Error) << bad;
}

}  // namespace tavrix
