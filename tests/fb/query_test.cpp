/*
 * Tests Query end to end on a temporary Firebird database. It covers values written through
 * parameters and read back through fields for each column type, server-side conversions, named
 * parameters, cursors, row counts, transaction rules, reconnecting and character sets. The tables
 * are created once for the suite. Each test opens its own connection and starts one transaction,
 * which run() statements and explicit Query objects share. A Query is given SQL with setSql and
 * parameters by name or index, then executed; fields of the current row are read until eof.
 */
#include "fb/query.h"

#include <gtest/gtest.h>

#include "fb/database.h"
#include "fb/error.h"
#include "fb/transaction.h"
#include "tests/support/firebird_fixture.h"

namespace tavrix {

using tavrix::test::TempDatabase;

namespace {

class QueryTest : public ::testing::Test {
  protected:
    // t has one column of each kind the round-trip test checks, and cnt is a plain table for
    // cursor and count tests. Both are committed so every later connection sees them.
    static void SetUpTestSuite() {
        temp_ = std::make_unique<TempDatabase>();
        temp_->isql(
            "create table t (id integer not null primary key, i integer, b bigint, n numeric(15,2),"
            " d double precision, f float, s varchar(100), c char(10), bl blob sub_type text, dt date, tm "
            "time,"
            " ts timestamp, bo boolean);"
            "create table cnt (id integer);"
            "commit;");
    }
    static void TearDownTestSuite() { temp_.reset(); }

    void SetUp() override {
        db_ = temp_->connect();
        tr_ = std::make_unique<fb::Transaction>(*db_);
        tr_->start();
    }

    // Runs one statement in its own query and returns it.
    std::unique_ptr<fb::Query> run(const std::string& sql) {
        // The Query is returned so the caller can still walk its cursor and read its row counts.
        auto q = std::make_unique<fb::Query>(*db_, *tr_);
        q->setSql(sql);
        q->execute();
        return q;
    }

    static std::unique_ptr<TempDatabase> temp_;
    std::unique_ptr<fb::Database> db_;
    std::unique_ptr<fb::Transaction> tr_;
};

std::unique_ptr<TempDatabase> QueryTest::temp_;

TEST_F(QueryTest, ValuesRoundTripThroughParametersAndFields) {
    // About 100,000 bytes of text, sent through the blob column to show that large values survive.
    const std::string longText = [] {
        std::string s;
        for (int i = 0; s.size() < 100000; ++i) s += "line " + std::to_string(i) + "\n";
        return s;
    }();
    const DateTime date = DateTime::fromDate(2024, 2, 29);
    const DateTime time = DateTime::fromTime(13, 45, 10, 250);
    const DateTime stamp = DateTime::fromParts({1850, 6, 1, 6, 30, 0, 5});

    fb::Query insert(*db_, *tr_);
    insert.setSql(
        "insert into t (id, i, b, n, d, f, s, c, bl, dt, tm, ts, bo)"
        " values (:id, :i, :b, :n, :d, :f, :s, :c, :bl, :dt, :tm, :ts, :bo)");
    // Parameter names match regardless of case and may carry the leading colon.
    insert.param("id").setInt(1);
    insert.param("I").setInt(-7);
    insert.param(":b").setInt(9007199254740993);  // not representable as a double
    insert.param("n").setDouble(1234.56);
    insert.param("d").setDouble(0.1);
    insert.param("f").setDouble(1.5);
    insert.param("s").setString("h\xc3\xa9llo :x 'q'");
    insert.param("c").setString("ab");
    insert.param("bl").setString(longText);
    insert.param("dt").setDateTime(date);
    insert.param("tm").setDateTime(time);
    insert.param("ts").setDateTime(stamp);
    // setInt(1) on a boolean column reads back as TRUE.
    insert.param("bo").setInt(1);
    insert.execute();
    // Unset parameters are NULL; set ones keep their value for the next run.
    insert.param("id").setInt(2);
    for (const char* name : {"i", "b", "n", "d", "f", "s", "c", "bl", "dt", "tm", "ts", "bo"})
        insert.param(name).setNull();
    insert.execute();

    auto q = run("select i, b, n, d, f, s, c, bl, dt, tm, ts, bo from t where id = 1");
    ASSERT_FALSE(q->eof());
    EXPECT_EQ(q->field("i").asInt64(), -7);
    EXPECT_EQ(q->field("I").asString(), "-7");
    EXPECT_EQ(q->field("B").asInt64(), 9007199254740993);
    EXPECT_EQ(q->field("n").asString(), "1234.56");
    EXPECT_DOUBLE_EQ(q->field("n").asDouble(), 1234.56);
    // asInt64 on a scaled numeric rounds: 1234.56 gives 1235.
    EXPECT_EQ(q->field("n").asInt64(), 1235);
    EXPECT_EQ(q->field("d").asDouble(), 0.1);
    EXPECT_EQ(q->field("d").asString(), "0.1");
    EXPECT_EQ(q->field("f").asString(), "1.5");
    EXPECT_EQ(q->field("s").asString(), "h\xc3\xa9llo :x 'q'");
    EXPECT_EQ(q->field("c").asString(), "ab");  // CHAR padding trimmed
    EXPECT_EQ(q->field("bl").asString(), longText);
    EXPECT_EQ(q->field("dt").asDateTime(), date);
    EXPECT_EQ(q->field("dt").asString(), "2024-02-29");
    EXPECT_EQ(q->field("tm").asDateTime().toIsoString(), time.toIsoString());
    // Times keep milliseconds: 250 ms shows as .250, and the timestamp's 5 ms as .005.
    EXPECT_EQ(q->field("tm").asString(), "13:45:10.250");
    EXPECT_EQ(q->field("ts").asDateTime().toIsoString(), stamp.toIsoString());
    EXPECT_EQ(q->field("ts").asString(), "1850-06-01 06:30:00.005");
    EXPECT_EQ(q->field("bo").asString(), "TRUE");
    EXPECT_EQ(q->field(0).name(), "I");
    // An unknown field name throws instead of yielding a null field.
    EXPECT_THROW(q->field("nope"), fb::Error);
    EXPECT_FALSE(q->next());
    EXPECT_TRUE(q->eof());

    q = run("select i, b, n, d, f, s, c, bl, dt, tm, ts, bo from t where id = 2");
    ASSERT_FALSE(q->eof());
    // The row inserted with every column NULL: each field reports null and reads as 0 and as an
    // empty string.
    for (size_t k = 0; k < q->fieldCount(); ++k) {
        SCOPED_TRACE(q->field(k).name());
        EXPECT_TRUE(q->field(k).isNull());
        EXPECT_EQ(q->field(k).asInt64(), 0);
        EXPECT_EQ(q->field(k).asString(), "");
    }
}

TEST_F(QueryTest, ValuesOfOtherKindsAreConvertedByTheServer) {
    fb::Query q(*db_, *tr_);
    q.setSql(
        "select cast(? as integer), cast(? as varchar(20)), cast(? as numeric(15,2)), cast(? as timestamp),"
        " cast(? as date), cast(? as double precision) from rdb$database");
    // Each value is sent as one type and cast by the server: text with spaces becomes 42 and the
    // integer 3 becomes 3.00. A timestamp cast to date loses its 23:00.
    q.param(0).setString(" 42 ");
    q.param(1).setInt(5);
    q.param(2).setInt(3);
    q.param(3).setString("2024-01-02 03:04:05");
    q.param(4).setDateTime(DateTime::fromParts({2024, 1, 2, 23, 0, 0, 0}));
    q.param(5).setInt(-1);
    q.execute();
    EXPECT_EQ(q.field(0).asInt64(), 42);
    EXPECT_EQ(q.field(1).asString(), "5");
    EXPECT_EQ(q.field(2).asString(), "3.00");
    EXPECT_EQ(q.field(3).asString(), "2024-01-02 03:04:05");
    EXPECT_EQ(q.field(4).asDateTime(), DateTime::fromDate(2024, 1, 2));
    EXPECT_EQ(q.field(5).asDouble(), -1.0);

    // Text that is not a number fails at execute with a server conversion error, which carries
    // status codes.
    q.param(0).setString("abc");
    try {
        q.execute();
        FAIL() << "no error";
    } catch (const fb::Error& e) {
        EXPECT_NE(std::string(e.what()).find("conversion error"), std::string::npos) << e.what();
        EXPECT_FALSE(e.codes().empty());
    }
}

TEST_F(QueryTest, NamedParametersRepeatAndSkipQuotesAndComments) {
    run("insert into cnt (id) values (10)");
    fb::Query q(*db_, *tr_);
    q.setSql("select ':x' as lit, id /* :y */ from cnt -- :z\n where id = :id or id = :ID + 100");
    // :id and :ID are two markers of one name, so setting id fills both. :x, :y and :z inside the
    // literal and the comments are not parameters.
    EXPECT_EQ(q.paramCount(), 2u);
    q.param("id").setInt(10);
    q.execute();
    ASSERT_FALSE(q.eof());
    EXPECT_EQ(q.field("LIT").asString(), ":x");
    EXPECT_EQ(q.field("id").asInt(), 10);
    // y occurs only inside a comment, so asking for it throws.
    EXPECT_THROW(q.param("y"), fb::Error);

    q.setSql("select id from cnt where id = ? or id = :id");
    // A statement mixing ? and :id is refused when it is executed.
    EXPECT_THROW(q.execute(), fb::Error);
}

TEST_F(QueryTest, CursorWalksRowsAndExecuteProcedureGivesOneRow) {
    for (int i = 1; i <= 3; ++i) run("insert into cnt (id) values (" + std::to_string(100 + i) + ")");
    auto q = run("select id from cnt where id > 100 order by id");
    EXPECT_TRUE(q->isOpen());
    std::vector<int> ids;
    // next moves to the following row; after the last one eof is true.
    for (; !q->eof(); q->next()) ids.push_back(q->field("ID").asInt());
    EXPECT_EQ(ids, (std::vector<int>{101, 102, 103}));
    EXPECT_THROW(q->field(0).asInt(), fb::Error);  // no current row
    q->close();
    EXPECT_FALSE(q->isOpen());

    // A PSQL body reaches the server as written (":a" and ":x" are its own).
    run("create procedure twice (a integer) returns (b integer) as declare x integer;"
        " begin x = :a; b = :x * 2; end");
    // The procedure is committed before it is executed, and a new transaction is started to go on.
    tr_->commit();
    tr_->start();
    fb::Query p(*db_, *tr_);
    p.setSql("execute procedure twice(:a)");
    p.param("a").setInt(21);
    p.execute();
    // execute procedure returns its output row without an open cursor: the row is readable at once
    // and next ends it.
    EXPECT_FALSE(p.eof());
    EXPECT_FALSE(p.isOpen());
    EXPECT_EQ(p.field("B").asInt(), 42);
    EXPECT_FALSE(p.next());
    EXPECT_TRUE(p.eof());
}

TEST_F(QueryTest, RowCountsOfTheLastExecution) {
    // Empties cnt first, since an earlier test committed rows into it.
    run("delete from cnt");
    for (int i = 1; i <= 4; ++i) run("insert into cnt (id) values (" + std::to_string(i) + ")");
    auto update = run("update cnt set id = id + 10 where id <= 3");
    // Counts are ordered inserts, updates, deletes; the update touched ids 1, 2 and 3.
    EXPECT_EQ(update->rowCounts(), (fb::RowCounts{0, 3, 0}));

    auto block =
        run("execute block as begin insert into cnt (id) values (50); insert into cnt (id) values (51);"
            " delete from cnt where id = 50; end");
    // An execute block sums the counts of its statements: two inserts and one delete.
    EXPECT_EQ(block->rowCounts(), (fb::RowCounts{2, 0, 1}));

    auto insert = run("insert into cnt (id) values (60)");
    tr_->commit();  // counts stay readable after the transaction ended
    EXPECT_EQ(insert->rowCounts(), (fb::RowCounts{1, 0, 0}));
}

TEST_F(QueryTest, TransactionMustBeActiveUnlessAutoStarted) {
    // Once the transaction has ended, execute refuses unless the query is allowed to start it.
    tr_->commit();
    fb::Query q(*db_, *tr_);
    q.setSql("select 1 from rdb$database");
    EXPECT_THROW(q.execute(), fb::Error);
    q.setAutoStartTransaction(true);
    q.execute();
    EXPECT_TRUE(tr_->active());
    EXPECT_EQ(q.field(0).asInt(), 1);
}

TEST_F(QueryTest, ConnectionSettingsAreAppliedAndReconnectingReprepares) {
    fb::Query q(*db_, *tr_);
    q.setSql("select mon$character_set_id from mon$attachments where mon$attachment_id = current_connection");
    q.execute();
    EXPECT_EQ(q.field(0).asInt(), 0);  // NONE
    tr_->commit();

    // The charset is changed between disconnect and connect, and the transaction must be started
    // again on the new connection.
    db_->disconnect();
    db_->setCharset("UTF8");
    db_->connect();
    tr_->start();
    q.execute();                       // prepared again on the new connection
    EXPECT_EQ(q.field(0).asInt(), 4);  // UTF8
}

TEST_F(QueryTest, DialectOneConnectionConvertsDatesAndTimes) {
    // No charset given, dialect 1.
    auto db1 = temp_->connect("", 1);
    fb::Transaction tr1(*db1);
    tr1.start();
    fb::Query insert(*db1, tr1);
    insert.setSql("insert into t (id, i, dt, tm, ts) values (:id, :i, :dt, :tm, :ts)");
    insert.param("id").setInt(31);
    insert.param("i").setInt(5);
    insert.param("dt").setDateTime(DateTime::fromDate(2023, 12, 31));
    insert.param("tm").setDateTime(DateTime::fromTime(23, 59, 58));
    insert.param("ts").setDateTime(DateTime::fromParts({2023, 12, 31, 23, 59, 58, 0}));
    insert.execute();

    fb::Query q(*db1, tr1);
    q.setSql("select i, dt, tm, ts, cast('NOW' as date) from t where id = :id");
    q.param("id").setInt(31);
    q.execute();
    ASSERT_FALSE(q.eof());
    EXPECT_EQ(q.field("i").asInt(), 5);
    EXPECT_EQ(q.field("dt").asDateTime(), DateTime::fromDate(2023, 12, 31));
    // Times and timestamps with no fraction print without one.
    EXPECT_EQ(q.field("tm").asString(), "23:59:58");
    EXPECT_EQ(q.field("ts").asString(), "2023-12-31 23:59:58");
    // Dialect 1 DATE is a timestamp: it carries the time of day.
    EXPECT_GT(q.field(4).asDateTime().days(), 40000.0);
    EXPECT_NE(q.field(4).asString().find(':'), std::string::npos);
}


// A database whose default character set is UTF8, read and written by a
// program that speaks UTF-8 over connections of each character set.
TEST(QueryCharsetTest, TextInUtf8IsConvertedForTheConnectionCharset) {
    const std::string hello = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // Привет
    // Dialect 3, with UTF8 as the database's default character set.
    TempDatabase temp(3, "UTF8");
    // w is stored in WIN1251, so both connection charsets must convert to and from it. c is
    // CHAR(8), which the server pads.
    temp.isql("create table u (id integer not null primary key, s varchar(20), w varchar(20) character set "
              "WIN1251, c char(8), bl blob sub_type text); commit;");
    for (const std::string charset : {"UTF8", "WIN1251"}) {
        SCOPED_TRACE(charset);
        auto db = temp.connect(charset, 3);
        // Text passed in and read out is UTF-8 whatever the connection charset is.
        db->setTextInUtf8(true);
        fb::Transaction tr(*db);
        tr.start();
        fb::Query q(*db, tr);
        q.setSql("delete from u");
        q.execute();
        // The literal sits in the SQL text itself, so the statement text must be converted too.
        q.setSql("insert into u (id, s, w, c, bl) values (1, '" + hello + "', ?, ?, ?)");
        q.param(0).setString(hello);
        q.param(1).setString(hello);
        q.param(2).setString(hello);
        q.execute();
        q.setSql("select s, w, c, bl, char_length(s) from u where s = ?");
        q.param(0).setString(hello);
        q.execute();
        ASSERT_FALSE(q.eof());
        // All four columns read back as the same UTF-8 text, with the CHAR padding removed.
        for (size_t i = 0; i < 4; ++i) EXPECT_EQ(q.field(i).asString(), hello) << i;
        EXPECT_EQ(q.field(4).asInt(), 6);  // six characters, not twelve bytes
        q.close();
        // An error quoting the data comes back in UTF-8.
        q.setSql("insert into u (id, s) values (1, '" + hello + "')");
        try {
            q.execute();
            // id 1 already exists, so this insert must fail with a duplicate-key error.
            ADD_FAILURE() << "inserted a duplicate";
        } catch (const fb::Error& e) {
            // The message of that error, quoting the data, contains no NUL byte.
            EXPECT_EQ(std::string(e.what()).find('\0'), std::string::npos);
        }
        q.setSql("update u set id = '" + hello + "'");
        try {
            q.execute();
            ADD_FAILURE() << "converted text to a number";
        } catch (const fb::Error& e) {
            // The conversion error quotes the offending text, which must appear in quotes as the
            // original UTF-8.
            EXPECT_NE(std::string(e.what()).find("\"" + hello + "\""), std::string::npos) << e.what();
        }
        // Rolled back, so each charset run starts from the same table; the delete at the top
        // empties it as well.
        tr.rollback();
    }
}

}  // namespace

}  // namespace tavrix
