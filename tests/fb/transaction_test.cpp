/*
 * Exercises fb::Transaction against a temporary Firebird database: lock and read conflicts between
 * two connections, the errors for ending a transaction that is not active, rollback on destruction
 * and on disconnect, and recovery after the server kills an attachment. The table r is created
 * once for the suite. Each test then gets two fresh connections, db_ and other_, and SetUp resets
 * r to the rows (1, 10) and (2, 20), so every test starts from the same committed data. exec and
 * countRows wrap one-shot statements. countRows reads in its own read-only read_committed
 * rec_version transaction, so it sees only committed rows.
 */
#include "fb/transaction.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fb/database.h"
#include "fb/error.h"
#include "fb/query.h"
#include "tests/support/firebird_fixture.h"

namespace tavrix {

using tavrix::test::TempDatabase;

namespace {

// Firebird status codes checked with Error::hasCode, alongside the message text that the tests
// also check.
constexpr intptr_t kUpdateConflict = 335544451;  // isc_update_conflict
constexpr intptr_t kReadConflict = 335545096;    // isc_read_conflict

class TransactionTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite, so the database and table outlive each test and SetUp has to
    // clear rows rather than recreate the table.
    static void SetUpTestSuite() {
        temp_ = std::make_unique<TempDatabase>();
        temp_->isql("create table r (id integer not null primary key, v integer); commit;");
    }
    static void TearDownTestSuite() { temp_.reset(); }

    void SetUp() override {
        // The conflict tests put the transaction holding a change and the one contending with it
        // on these two separate attachments.
        db_ = temp_->connect();
        other_ = temp_->connect();
        // The reset is committed through isql, so both connections see the same two rows before
        // any test transaction starts.
        temp_->isql("delete from r; insert into r values (1, 10); insert into r values (2, 20); commit;");
    }

    static void exec(fb::Database& db, fb::Transaction& tr, const std::string& sql) {
        fb::Query q(db, tr);
        q.setSql(sql);
        q.execute();
    }

    // A fresh transaction per call makes the count reflect what is committed at that moment, not
    // the caller's uncommitted work; the local transaction ends in its destructor, which rolls it
    // back.
    static int countRows(fb::Database& db, const std::string& where) {
        fb::Transaction tr(db, {"read", "read_committed", "rec_version"});
        tr.start();
        fb::Query q(db, tr);
        q.setSql("select count(*) from r where " + where);
        q.execute();
        return q.field(0).asInt();
    }

    static std::unique_ptr<TempDatabase> temp_;
    std::unique_ptr<fb::Database> db_, other_;
};

std::unique_ptr<TempDatabase> TransactionTest::temp_;

TEST_F(TransactionTest, NowaitSelectWithLockFailsAtOnceFromExecute) {
    // Holds an uncommitted update of row 1 for the rest of the test, which is what the locker's
    // select with lock runs into.
    fb::Transaction holder(*db_, {"write", "nowait", "read_committed", "rec_version"});
    holder.start();
    exec(*db_, holder, "update r set v = 11 where id = 1");

    // nowait turns the conflict into an immediate error instead of a wait for the holder to
    // finish.
    fb::Transaction locker(*other_, {"write", "nowait", "read_committed", "rec_version"});
    locker.start();
    fb::Query q(*other_, locker);
    q.setSql("select id, v from r where id = :id with lock");
    q.param("id").setInt(1);
    // The elapsed time taken below separates an immediate failure from one that came only after a
    // lock timeout.
    const auto start = std::chrono::steady_clock::now();
    try {
        q.execute();
        FAIL() << "no lock conflict";
    } catch (const fb::Error& e) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_LT(elapsed, std::chrono::seconds(1));
        const std::string message = e.what();
        // rfind with position 0 returning 0 means the message begins with that first line; the
        // detail line is then searched anywhere in it.
        EXPECT_EQ(message.rfind("deadlock\n", 0), 0u) << message;
        EXPECT_NE(message.find("update conflicts with concurrent update"), std::string::npos) << message;
        EXPECT_TRUE(e.hasCode(kUpdateConflict)) << message;
    }
    // A failed execute leaves the query closed, so the same Query object can be run again with a
    // new parameter value.
    EXPECT_FALSE(q.isOpen());

    // Another row is free to lock.
    q.param("id").setInt(2);
    // Row 2 was not touched by the holder, so locking it succeeds and reads its committed value.
    q.execute();
    EXPECT_EQ(q.field("V").asInt(), 20);
}

TEST_F(TransactionTest, ReadCommittedReaderNeedsRecVersionToReadAnUncommittedChange) {
    fb::Transaction writer(*db_, {"write", "nowait", "read_committed", "rec_version"});
    writer.start();
    exec(*db_, writer, "update r set v = 99 where id = 2");

    // Without rec_version a read_committed nowait reader cannot pass over the uncommitted version
    // of row 2 and fails with a read conflict.
    fb::Transaction strict(*other_, {"read", "nowait", "read_committed"});
    strict.start();
    fb::Query q(*other_, strict);
    q.setSql("select v from r where id = 2");
    try {
        q.execute();
        FAIL() << "read without conflict";
    } catch (const fb::Error& e) {
        EXPECT_NE(std::string(e.what()).find("read conflicts with concurrent update"), std::string::npos)
            << e.what();
        EXPECT_TRUE(e.hasCode(kReadConflict)) << e.what();
    }

    // With rec_version the reader takes the latest committed version instead, while the writer
    // still holds its update.
    fb::Transaction versioned(*other_, {"read", "nowait", "read_committed", "rec_version"});
    versioned.start();
    fb::Query r(*other_, versioned);
    r.setSql("select v from r where id = 2");
    r.execute();
    EXPECT_EQ(r.field(0).asInt(), 20);  // the committed version
}

TEST_F(TransactionTest, CommitAndRollbackNeedAnActiveTransaction) {
    fb::Transaction tr(*db_);
    // A loop over member-function pointers gives commit and rollback the same check on a
    // transaction that was never started.
    for (auto end : {&fb::Transaction::commit, &fb::Transaction::rollback}) {
        try {
            (tr.*end)();
            FAIL() << "no error";
        } catch (const fb::Error& e) {
            EXPECT_STREQ(e.what(), "Transaction is not active");
        }
    }
    tr.start();
    // A second start throws, and the transaction stays active, as the successful commit on the
    // next line shows.
    EXPECT_THROW(tr.start(), fb::Error);
    tr.commit();
    EXPECT_FALSE(tr.active());
    // This option list is refused when the transaction is constructed, before any start.
    EXPECT_THROW(fb::Transaction(*db_, {"read", "snapshot"}), fb::Error);
}

TEST_F(TransactionTest, DestroyedActiveTransactionIsRolledBack) {
    {
        // Leaving the enclosing block destroys this transaction while still active; the check
        // after the block shows that its insert is gone.
        fb::Transaction tr(*db_);
        tr.start();
        exec(*db_, tr, "insert into r values (3, 30)");
        EXPECT_EQ(countRows(*db_, "id = 3"), 0);  // not visible to others yet
    }
    // Checked from the other connection, so the count comes from a different attachment than the
    // one that did the insert.
    EXPECT_EQ(countRows(*other_, "id = 3"), 0);

    fb::Transaction tr(*db_);
    tr.start();
    exec(*db_, tr, "insert into r values (4, 40)");
    tr.commit();
    EXPECT_EQ(countRows(*other_, "id = 4"), 1);

    // Disconnecting with a transaction open says so, and the connection is
    // gone all the same (the server rolls the transaction back).
    tr.start();
    exec(*db_, tr, "insert into r values (5, 50)");
    try {
        // disconnect reports the open transaction by throwing and still closes the attachment, as
        // the two checks after the catch require.
        db_->disconnect();
        FAIL() << "no error";
    } catch (const fb::Error& e) {
        EXPECT_NE(std::string(e.what()).find("open transactions"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(db_->connected());
    EXPECT_EQ(countRows(*other_, "id = 5"), 0);
}

TEST_F(TransactionTest, KilledConnectionIsDroppedQuietly) {
    fb::Transaction tr(*db_);
    tr.start();
    fb::Query me(*db_, tr);
    // Asks the server for this attachment's id, so the other connection can name it in the
    // monitoring table.
    me.setSql("select current_connection from rdb$database");
    me.execute();
    const int64_t id = me.field(0).asInt64();
    me.close();

    fb::Transaction killer(*other_);
    killer.start();
    fb::Query kill(*other_, killer);
    // Deleting an attachment's row from mon$attachments has the server end that attachment.
    kill.setSql("delete from mon$attachments where mon$attachment_id = :id");
    kill.param("id").setInt(id);
    kill.execute();
    killer.commit();

    // The killed attachment only shows up on the next call made over it.
    EXPECT_THROW(db_->ping(), fb::Error);
    EXPECT_THROW(tr.commit(), fb::Error);
    EXPECT_TRUE(tr.active());  // a failed commit leaves it to be rolled back
    // Rollback over the dead attachment fails as well, yet afterwards the transaction is no longer
    // active.
    EXPECT_THROW(tr.rollback(), fb::Error);
    EXPECT_FALSE(tr.active());
    // Disconnecting a killed attachment raises nothing, and the same Database object can then
    // connect again and answer a ping.
    EXPECT_NO_THROW(db_->disconnect());
    EXPECT_FALSE(db_->connected());
    db_->connect();
    EXPECT_NO_THROW(db_->ping());
}

}  // namespace

}  // namespace tavrix
