/*
 * Runs one SQL statement through the Firebird OO API. Query::Impl prepares the text after
 * translating :NAME markers to "?", keeps the input and output metadata, and hands out ParamSlot,
 * NamedParam and FieldView objects that work through it. Parameter values wait as variants in the
 * slots until execute(). execute() then picks a wire type per value, builds or reuses an input
 * message in inBuffer, and either opens a cursor and fetches the first row or executes once into
 * outBuffer. FieldView reads the current row straight from outBuffer at the offsets describe()
 * recorded, converting between number, text and date-time on request. Preparation is redone lazily
 * when the Database's attachment changes, and unprepare() clears all state derived from the
 * statement.
 */
#include "fb/query.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "common/text.h"
#include "fb/database.h"
#include "fb/named_params.h"
#include "fb/status.h"
#include "fb/transaction.h"
#include "fb/value_text.h"

namespace tavrix::fb {

namespace {

using detail::call;
using detail::Ref;

// Character set OCTETS: binary text, padded with zeros rather than blanks.
constexpr unsigned kCharsetOctets = 1;
// The longest VARCHAR value a message can carry.
constexpr size_t kMaxVarcharBytes = 32765;
// Size of each piece createBlob writes and of readBlob's read buffer; a 70000-byte text goes out
// as segments of 32768, 32768 and 4464 bytes.
constexpr unsigned kBlobSegment = 32768;

// Maps a type code, already stripped of its low bit by describe, to the SQL name used in error
// messages; any other code gives "unknown type".
const char* typeName(unsigned type) {
    switch (type) {
        case SQL_TEXT:
            return "CHAR";
        case SQL_VARYING:
            return "VARCHAR";
        case SQL_SHORT:
            return "SMALLINT";
        case SQL_LONG:
            return "INTEGER";
        case SQL_INT64:
            return "BIGINT";
        case SQL_FLOAT:
            return "FLOAT";
        case SQL_DOUBLE:
        case SQL_D_FLOAT:
            return "DOUBLE PRECISION";
        case SQL_TIMESTAMP:
            return "TIMESTAMP";
        case SQL_TYPE_DATE:
            return "DATE";
        case SQL_TYPE_TIME:
            return "TIME";
        case SQL_BLOB:
            return "BLOB";
        case SQL_ARRAY:
            return "ARRAY";
        case SQL_BOOLEAN:
            return "BOOLEAN";
        case SQL_NULL:
            return "NULL";
        default:
            return "unknown type";
    }
}

// Reads a T from any position in a message buffer; memcpy needs no alignment, unlike dereferencing
// a cast pointer.
template <typename T>
T load(const unsigned char* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Writes a T at any position in a message buffer, the counterpart of load.
template <typename T>
void store(unsigned char* p, T value) {
    std::memcpy(p, &value, sizeof value);
}

// One item of a message (a parameter or a column) as the metadata describes it.
struct Column {
    // alias is what getAlias reports and field what getField reports; Query::field(name) tries
    // alias first, then field.
    std::string alias;
    std::string field;
    unsigned type = 0;
    int subType = 0;
    unsigned length = 0;
    int scale = 0;
    unsigned charset = 0;
    // offset and nullOffset are byte positions in the message buffer of the value and of its int16
    // null indicator.
    unsigned offset = 0;
    unsigned nullOffset = 0;
};

// Copies each item of a metadata object into a Column; null metadata (a statement without inputs
// or outputs) yields an empty list. One Status serves every call and is checked once after the
// loop.
std::vector<Column> describe(Firebird::IMessageMetadata* meta) {
    std::vector<Column> columns;
    if (!meta) return columns;
    detail::Status st;
    const unsigned count = meta->getCount(st.get());
    for (unsigned i = 0; i < count; ++i) {
        Column c;
        const char* alias = meta->getAlias(st.get(), i);
        const char* field = meta->getField(st.get(), i);
        c.alias = alias ? alias : "";
        c.field = field ? field : "";
        // Firebird sets the low bit of the type to mark a nullable item; clearing it lets the
        // switches here match the plain SQL_* codes whether or not the item allows NULL.
        c.type = meta->getType(st.get(), i) & ~1u;
        c.subType = meta->getSubType(st.get(), i);
        c.length = meta->getLength(st.get(), i);
        c.scale = meta->getScale(st.get(), i);
        c.charset = meta->getCharSet(st.get(), i);
        c.offset = meta->getOffset(st.get(), i);
        c.nullOffset = meta->getNullOffset(st.get(), i);
        columns.push_back(std::move(c));
    }
    st.check();
    return columns;
}

using Value = std::variant<std::monostate, int64_t, double, std::string, DateTime>;

// How one parameter travels in the input message. The server converts from
// this type to the parameter's own, so text, numbers and date-times can be
// given for any parameter and Firebird's own conversion rules (and errors)
// apply.
struct WireType {
    // The five attributes given to IMetadataBuilder for one item; the defaulted == compares all
    // five to decide whether the last built message can be reused.
    unsigned type = 0;
    int subType = 0;
    unsigned length = 0;
    int scale = 0;
    unsigned charset = 0;
    friend bool operator==(const WireType&, const WireType&) = default;
};

}  // namespace

// ---------------------------------------------------------------------------

struct Query::Impl {
    // A positional parameter: holds its value until the next execution.
    class ParamSlot : public Param {
      public:
        // A slot starts as monostate, so a parameter never set is sent as NULL.
        ParamSlot() = default;
        void setNull() override { value_ = std::monostate{}; }
        void setInt(int64_t value) override { value_ = value; }
        void setDouble(double value) override { value_ = value; }
        void setString(const std::string& value) override { value_ = value; }
        void setDateTime(DateTime value) override { value_ = value; }
        // Read at execution time by buildInputMessage, wireTypeFor and writeParam.
        const Value& value() const { return value_; }

      private:
        Value value_;
    };

    // A named parameter: sets every occurrence of its name.
    class NamedParam : public Param {
      public:
        // indexes holds every "?" position that came from the same name, so :ID used twice sets
        // both slots. It refers into Impl::params, which unprepare clears together with named, so
        // a NamedParam lasts only as long as the preparation that made it.
        NamedParam(Impl& query, std::vector<size_t> indexes) : query_(query), indexes_(std::move(indexes)) {}
        void setNull() override {
            for (size_t i : indexes_) query_.params[i].setNull();
        }
        void setInt(int64_t value) override {
            for (size_t i : indexes_) query_.params[i].setInt(value);
        }
        void setDouble(double value) override {
            for (size_t i : indexes_) query_.params[i].setDouble(value);
        }
        void setString(const std::string& value) override {
            for (size_t i : indexes_) query_.params[i].setString(value);
        }
        void setDateTime(DateTime value) override {
            for (size_t i : indexes_) query_.params[i].setDateTime(value);
        }

      private:
        Impl& query_;
        std::vector<size_t> indexes_;
    };

    // A column of the current row, read from the output buffer.
    class FieldView : public Field {
      public:
        FieldView(const Impl& query, size_t index) : query_(query), index_(index) {}

        const std::string& name() const override { return column().alias; }
        // Any nonzero int16 indicator means NULL; like every read, this throws through data() when
        // no row is current.
        bool isNull() const override { return load<int16_t>(data(column().nullOffset)) != 0; }
        int64_t asInt64() const override;
        double asDouble() const override;
        std::string asString() const override;
        DateTime asDateTime() const override;

        // Drops the cached BLOB text so the next text() reads the new row's blob instead of
        // returning the previous row's.
        void rowChanged() { blobText_.reset(); }

      private:
        const Column& column() const { return query_.outputs[index_]; }
        const unsigned char* data(unsigned offset) const {
            // hasRow is false before execute, after the last fetch and after close, so reads in
            // those states fail instead of returning stale bytes from outBuffer.
            if (!query_.hasRow) throw Error("No current row to read field " + column().alias + " from");
            return query_.outBuffer.data() + offset;
        }
        const unsigned char* value() const { return data(column().offset); }
        int64_t rawInteger() const;
        std::string text() const;   // CHAR, VARCHAR, BLOB
        DateTime dateTime() const;  // DATE, TIME, TIMESTAMP
        [[noreturn]] void cannotConvert(const char* to, const std::string& detail = {}) const {
            throw Error("Cannot read " + std::string(typeName(column().type)) + " field " + column().alias +
                        " as " + to + (detail.empty() ? "" : ": '" + detail + "'"));
        }

        const Impl& query_;
        size_t index_;
        // Decoded BLOB of the current row, so repeated reads of the same BLOB field in one row
        // open the blob only once.
        mutable std::optional<std::string> blobText_;
    };

    Impl(Database& d, Transaction& t) : db(d), tr(t) {}
    // Releasing the cursor and statement is left to unprepare.
    ~Impl() { unprepare(); }

    Database& db;
    Transaction& tr;
    std::string sql;
    bool autoStart = false;

    // Preparation.
    Firebird::IStatement* statement = nullptr;
    // Referenced so that a new connection can never reuse its address.
    Ref<Firebird::IAttachment> preparedOn;
    // Upper-cased name per "?" in the translated text; empty when the caller gave positional text,
    // which leaves named empty too.
    std::vector<std::string> paramNames;  // per "?", when named
    unsigned statementType = 0;
    bool hasCursor = false;
    Ref<Firebird::IMessageMetadata> inputMeta;
    Ref<Firebird::IMessageMetadata> outputMeta;
    std::vector<Column> inputs;
    std::vector<Column> outputs;
    std::vector<ParamSlot> params;
    // Keyed by the upper-cased name, the same form Query::param(name) builds for lookup.
    std::map<std::string, NamedParam> named;
    std::vector<FieldView> fields;

    // The input message last built, reused while the wire types stay the same.
    Ref<Firebird::IMessageMetadata> messageMeta;
    // Wire types messageMeta was built with; buildInputMessage rebuilds only when the new list
    // differs.
    std::vector<WireType> messageTypes;
    // Items of messageMeta, whose offsets (not those of inputs) say where writeParam puts each
    // value.
    std::vector<Column> messageColumns;
    std::vector<unsigned char> inBuffer;
    // The text parameters' values as sent: in the connection character set.
    std::vector<std::string> wireText;

    // Execution.
    std::vector<unsigned char> outBuffer;
    // Open result set of a SELECT; null when none is open, which is what isOpen() reports.
    Firebird::IResultSet* cursor = nullptr;
    // hasRow means outBuffer holds a row FieldView may read; atEnd starts true so next() before
    // any execute returns false; executed keeps rowCounts from asking about a statement not yet
    // run.
    bool hasRow = false;
    bool atEnd = true;
    bool executed = false;

    void prepare();
    void ensurePrepared();
    void unprepare();
    void ensureTransaction();
    void closeCursor();
    void fetch();
    void execute();
    void buildInputMessage();
    WireType wireTypeFor(size_t index) const;
    void writeParam(size_t index, const Column& wire);
    ISC_QUAD createBlob(const std::string& text);
    std::string readBlob(ISC_QUAD id) const;
    RowCounts rowCounts() const;
    void rowChanged();
};

// Widens the stored integer to int64 by its declared width; callers reach here only for SMALLINT,
// INTEGER and BIGINT, so the default reads BIGINT.
int64_t Query::Impl::FieldView::rawInteger() const {
    switch (column().type) {
        case SQL_SHORT:
            return load<int16_t>(value());
        case SQL_LONG:
            return load<int32_t>(value());
        default:
            return load<int64_t>(value());
    }
}

// VARCHAR is a uint16 length followed by that many bytes; CHAR is the full declared length with
// trailing padding removed; a BLOB value is an ISC_QUAD id read through readBlob and cached until
// the row changes.
std::string Query::Impl::FieldView::text() const {
    const Column& c = column();
    // Binary text (OCTETS, binary BLOBs) is bytes in any character set.
    const bool binary = c.type == SQL_BLOB ? c.subType != isc_blob_text : c.charset == kCharsetOctets;
    // Binary data passes through unconverted; other text is converted from the connection's
    // character set.
    const TextCharset charset = binary ? TextCharset::PassThrough : query_.db.textCharset();
    if (c.type == SQL_VARYING) {
        const uint16_t length = load<uint16_t>(value());
        return textFromConnection(std::string_view(reinterpret_cast<const char*>(value()) + 2, length), charset);
    }
    if (c.type == SQL_TEXT) {
        std::string s(reinterpret_cast<const char*>(value()), c.length);
        // CHAR comes padded to its full length; the padding is not part of the value.
        const char pad = c.charset == kCharsetOctets ? '\0' : ' ';
        // 'ab  ' of length 4 has its last non-blank at 1 and becomes "ab"; for an all-padding
        // value find_last_not_of gives npos and npos + 1 wraps to 0, so the result is empty.
        s.erase(s.find_last_not_of(pad) + 1);
        return textFromConnection(s, charset);
    }
    if (!blobText_) blobText_ = textFromConnection(query_.readBlob(load<ISC_QUAD>(value())), charset);
    return *blobText_;
}

// DATE gives no time part and TIME is paired with the fixed day DateTime::kFirebirdDateOffset.
// Callers reach here only for the three date-time types, so the default branch reads a TIMESTAMP.
DateTime Query::Impl::FieldView::dateTime() const {
    switch (column().type) {
        case SQL_TYPE_DATE:
            return DateTime::fromFirebird(load<ISC_DATE>(value()), 0);
        case SQL_TYPE_TIME:
            return DateTime::fromFirebird(DateTime::kFirebirdDateOffset, load<ISC_TIME>(value()));
        default: {
            const ISC_TIMESTAMP ts = load<ISC_TIMESTAMP>(value());
            return DateTime::fromFirebird(ts.timestamp_date, ts.timestamp_time);
        }
    }
}

// NULL reads as 0. Scaled integers go through scaledToInt64 with the column's scale, floating
// values are rounded, date-times give their whole day count and text must parse as an integer; any
// other type throws.
int64_t Query::Impl::FieldView::asInt64() const {
    if (isNull()) return 0;
    switch (column().type) {
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64:
            return detail::scaledToInt64(rawInteger(), column().scale);
        case SQL_FLOAT:
        case SQL_DOUBLE:
        case SQL_D_FLOAT: {
            const double d = asDouble();
            // 9.2e18 stays below the int64 maximum of about 9.22e18, so llround cannot overflow;
            // NaN, infinities and larger magnitudes are refused. llround rounds halves away from
            // zero: 2.5 gives 3 and -2.5 gives -3.
            if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
                cannotConvert("an integer", detail::doubleToString(d));
            return std::llround(d);
        }
        case SQL_BOOLEAN:
            return load<FB_BOOLEAN>(value()) ? 1 : 0;
        case SQL_TYPE_DATE:
        case SQL_TYPE_TIME:
        case SQL_TIMESTAMP:
            // trunc cuts toward zero, so -1.5 days gives -1.
            return static_cast<int64_t>(std::trunc(dateTime().days()));
        case SQL_TEXT:
        case SQL_VARYING:
        case SQL_BLOB: {
            const std::string s = text();
            if (auto v = detail::parseInt64(s)) return *v;
            // cannotConvert is [[noreturn]], so control never falls into the default case.
            cannotConvert("an integer", s);
        }
        default:
            cannotConvert("an integer");
    }
}

// NULL reads as 0. Scaled integers are divided by their scale in scaledToDouble and date-times
// give days() including the fraction; text must parse as a number.
double Query::Impl::FieldView::asDouble() const {
    if (isNull()) return 0;
    switch (column().type) {
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64:
            return detail::scaledToDouble(rawInteger(), column().scale);
        case SQL_FLOAT:
            return load<float>(value());
        case SQL_DOUBLE:
        case SQL_D_FLOAT:
            return load<double>(value());
        case SQL_BOOLEAN:
            return load<FB_BOOLEAN>(value()) ? 1 : 0;
        case SQL_TYPE_DATE:
        case SQL_TYPE_TIME:
        case SQL_TIMESTAMP:
            return dateTime().days();
        case SQL_TEXT:
        case SQL_VARYING:
        case SQL_BLOB: {
            const std::string s = text();
            if (auto v = detail::parseDouble(s)) return *v;
            cannotConvert("a number", s);
        }
        default:
            cannotConvert("a number");
    }
}

// NULL gives an empty string, the same as an empty text value; isNull() tells them apart.
std::string Query::Impl::FieldView::asString() const {
    if (isNull()) return {};
    switch (column().type) {
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64:
            return detail::scaledToString(rawInteger(), column().scale);
        case SQL_FLOAT:
            return detail::floatToString(load<float>(value()));
        case SQL_DOUBLE:
        case SQL_D_FLOAT:
            return detail::doubleToString(load<double>(value()));
        case SQL_BOOLEAN:
            return load<FB_BOOLEAN>(value()) ? "TRUE" : "FALSE";
        case SQL_TYPE_DATE:
            return detail::dateToString(dateTime());
        case SQL_TYPE_TIME:
            return detail::timeToString(dateTime());
        case SQL_TIMESTAMP:
            return detail::timestampToString(dateTime());
        case SQL_TEXT:
        case SQL_VARYING:
        case SQL_BLOB:
            return text();
        default:
            cannotConvert("text");
    }
}

// NULL gives a default DateTime. Numeric columns are read through asDouble, so their scale
// applies, and are handed to DateTime's double constructor.
DateTime Query::Impl::FieldView::asDateTime() const {
    if (isNull()) return DateTime();
    switch (column().type) {
        case SQL_TYPE_DATE:
        case SQL_TYPE_TIME:
        case SQL_TIMESTAMP:
            return dateTime();
        case SQL_TEXT:
        case SQL_VARYING:
        case SQL_BLOB: {
            const std::string s = text();
            if (auto v = detail::parseDateTime(s)) return *v;
            cannotConvert("a date-time", s);
        }
        case SQL_SHORT:
        case SQL_LONG:
        case SQL_INT64:
        case SQL_FLOAT:
        case SQL_DOUBLE:
        case SQL_D_FLOAT:
            return DateTime(asDouble());
        default:
            cannotConvert("a date-time");
    }
}

// ---------------------------------------------------------------------------

void Query::Impl::ensureTransaction() {
    // With autoStart off, an inactive transaction is an error rather than an implicit start.
    if (tr.active()) return;
    if (!autoStart) throw Error("Transaction is not active");
    tr.start();
}

// Re-prepares when there is no statement or when the Database now has a different attachment than
// the statement was prepared on, as after a reconnect.
void Query::Impl::ensurePrepared() {
    if (statement && preparedOn.get() == db.attachment()) return;
    prepare();
}

// Order matters: unprepare first so nothing from earlier text survives. Names are translated on
// the caller's text and only the result is converted to the connection charset. The transaction
// must be active before att->prepare.
void Query::Impl::prepare() {
    unprepare();
    Firebird::IAttachment* att = db.attachment();
    if (!att) throw Error("Database is not connected");
    if (sql.empty()) throw Error("No SQL text to prepare");
    detail::TranslatedSql translated = detail::translateNamedParams(sql);
    translated.sql = textToConnection(translated.sql, db.textCharset());
    ensureTransaction();  // Firebird prepares within a transaction

    Firebird::IStatement* prepared = call([&](auto* st) {
        return att->prepare(st, tr.handle(), static_cast<unsigned>(translated.sql.size()),
                            translated.sql.c_str(), static_cast<unsigned>(db.sqlDialect()),
                            Firebird::IStatement::PREPARE_PREFETCH_METADATA);
    });
    statement = prepared;
    // The extra reference taken here is the one preparedOn holds.
    att->addRef();
    preparedOn.reset(att);
    // A failure once the statement exists is undone by unprepare, so no half-described statement
    // is kept.
    try {
        statementType = call([&](auto* st) { return statement->getType(st); });
        // Transaction control statements are refused here, so transactions start and end only
        // through fb::Transaction.
        if (statementType == isc_info_sql_stmt_start_trans || statementType == isc_info_sql_stmt_commit ||
            statementType == isc_info_sql_stmt_rollback)
            throw Error("Transactions are started and ended through fb::Transaction, not through SQL: " +
                        sql);
        // SELECT and SELECT ... FOR UPDATE run through a cursor; every other type is executed
        // once.
        hasCursor =
            statementType == isc_info_sql_stmt_select || statementType == isc_info_sql_stmt_select_for_upd;
        inputMeta.reset(call([&](auto* st) { return statement->getInputMetadata(st); }));
        outputMeta.reset(call([&](auto* st) { return statement->getOutputMetadata(st); }));
        inputs = describe(inputMeta.get());
        outputs = describe(outputMeta.get());
        // Without outputs no output metadata is kept, so execute passes null metadata and a null
        // buffer.
        if (outputs.empty()) outputMeta.reset();
        if (!outputs.empty())
            outBuffer.assign(call([&](auto* st) { return outputMeta->getMessageLength(st); }), 0);
    } catch (...) {
        unprepare();
        throw;
    }

    // Names past the server's parameter count are skipped, so every stored index is valid in
    // params. NamedParam and FieldView are built in place because they hold a reference to this
    // Impl.
    paramNames = std::move(translated.names);
    params.resize(inputs.size());
    std::map<std::string, std::vector<size_t>> occurrences;
    for (size_t i = 0; i < paramNames.size() && i < params.size(); ++i)
        occurrences[paramNames[i]].push_back(i);
    for (auto& [name, indexes] : occurrences) named.try_emplace(name, *this, std::move(indexes));
    for (size_t i = 0; i < outputs.size(); ++i) fields.emplace_back(*this, i);
}

// Closes the cursor, then frees the statement, and resets every derived field so ensurePrepared
// and the accessors see an unprepared query. The cached input message goes too, since it was built
// from this statement's metadata.
void Query::Impl::unprepare() {
    closeCursor();
    detail::closeOrRelease(statement, [](auto* s, auto* st) { s->free(st); });
    preparedOn.reset();
    statementType = 0;
    hasCursor = false;
    inputMeta.reset();
    outputMeta.reset();
    messageMeta.reset();
    messageTypes.clear();
    messageColumns.clear();
    inputs.clear();
    outputs.clear();
    named.clear();
    params.clear();
    fields.clear();
    paramNames.clear();
    outBuffer.clear();
    hasRow = false;
    atEnd = true;
    executed = false;
}

// Also clears hasRow and sets atEnd, so field reads throw and next() returns false until the next
// execute.
void Query::Impl::closeCursor() {
    detail::closeOrRelease(cursor, [](auto* rs, auto* st) { rs->close(st); });
    hasRow = false;
    atEnd = true;
}

void Query::Impl::rowChanged() {
    for (FieldView& f : fields) f.rowChanged();
}

// Fetches into outBuffer. Any result other than RESULT_OK clears hasRow and sets atEnd; field
// caches are reset either way.
void Query::Impl::fetch() {
    const int result = call([&](auto* st) { return cursor->fetchNext(st, outBuffer.data()); });
    hasRow = result == Firebird::IStatus::RESULT_OK;
    atEnd = !hasRow;
    rowChanged();
}

// Chooses how parameter index travels. NULL keeps the described type, since only its indicator is
// sent. Integers go as BIGINT and doubles as DOUBLE PRECISION, except that a BOOLEAN parameter
// gets a BOOLEAN item. Text goes as VARCHAR, keeping the parameter's charset only when the
// parameter is CHAR or VARCHAR. BLOB parameters keep their type. Date-times match a DATE or TIME
// parameter and otherwise go as TIMESTAMP.
WireType Query::Impl::wireTypeFor(size_t index) const {
    const Column& c = inputs[index];
    const WireType described{c.type, c.subType, c.length, c.scale, c.charset};
    return std::visit(
        [&](const auto& v) -> WireType {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return described;
            } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
                // Firebird converts numbers to BOOLEAN only through text ("1"), which it refuses.
                if (c.type == SQL_BOOLEAN) return {SQL_BOOLEAN, 0, sizeof(FB_BOOLEAN), 0, 0};
                if constexpr (std::is_same_v<T, int64_t>)
                    return {SQL_INT64, 0, sizeof(int64_t), 0, 0};
                else
                    return {SQL_DOUBLE, 0, sizeof(double), 0, 0};
            } else if constexpr (std::is_same_v<T, std::string>) {
                if (c.type == SQL_BLOB) return described;  // sent as a blob created for it
                // wireText is filled by buildInputMessage before any wire type is chosen, so this
                // is the converted byte length, not the caller's.
                const std::string& sent = wireText[index];
                // A non-BLOB parameter cannot take more than kMaxVarcharBytes, so longer text is
                // refused here with the parameter's 1-based position.
                if (sent.size() > kMaxVarcharBytes)
                    throw Error("Text of " + std::to_string(sent.size()) + " bytes is too long for parameter " +
                                std::to_string(index + 1) + " (" + typeName(c.type) + ")");
                const bool textual = c.type == SQL_TEXT || c.type == SQL_VARYING;
                // An empty string still gets a one-byte item (max(0, 1) = 1); writeParam puts its
                // real length 0 in the prefix.
                return {SQL_VARYING, 0, static_cast<unsigned>(std::max<size_t>(sent.size(), 1)), 0,
                        textual ? c.charset : 0};
            } else {
                if (c.type == SQL_TYPE_DATE) return {SQL_TYPE_DATE, 0, sizeof(ISC_DATE), 0, 0};
                if (c.type == SQL_TYPE_TIME) return {SQL_TYPE_TIME, 0, sizeof(ISC_TIME), 0, 0};
                return {SQL_TIMESTAMP, 0, sizeof(ISC_TIMESTAMP), 0, 0};
            }
        },
        params[index].value());
}

// Converts text values once into wireText, derives every wire type, and rebuilds the metadata only
// when a type differs from the last build. Setting a parameter from "abc" to "abcd" changes its
// VARCHAR length from 3 to 4 and forces a rebuild, while "xyz" after "abc" reuses the message.
void Query::Impl::buildInputMessage() {
    wireText.assign(inputs.size(), {});
    for (size_t i = 0; i < inputs.size(); ++i)
        if (const auto* text = std::get_if<std::string>(&params[i].value()))
            wireText[i] = textToConnection(*text, db.textCharset());
    std::vector<WireType> types;
    types.reserve(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) types.push_back(wireTypeFor(i));

    if (!messageMeta || types != messageTypes) {
        // The builder starts from the server's input description, and each item is then
        // overwritten with its wire type.
        Ref<Firebird::IMetadataBuilder> builder(call([&](auto* st) { return inputMeta->getBuilder(st); }));
        for (size_t i = 0; i < types.size(); ++i) {
            const WireType& w = types[i];
            const unsigned index = static_cast<unsigned>(i);
            call([&](auto* st) {
                builder->setType(st, index, w.type);
                builder->setSubType(st, index, w.subType);
                builder->setLength(st, index, w.length);
                builder->setScale(st, index, w.scale);
                builder->setCharSet(st, index, w.charset);
            });
        }
        messageMeta.reset(call([&](auto* st) { return builder->getMetadata(st); }));
        messageColumns = describe(messageMeta.get());
        messageTypes = std::move(types);
        // The buffer is zeroed only on a rebuild; otherwise it is reused and every item is
        // rewritten below.
        inBuffer.assign(call([&](auto* st) { return messageMeta->getMessageLength(st); }), 0);
    }
    // Each execution rewrites each item, null indicator included, so no value of an earlier
    // execution is sent again.
    for (size_t i = 0; i < inputs.size(); ++i) writeParam(i, messageColumns[i]);
}

// The null indicator is -1 for NULL and 0 otherwise. The value bytes are then written in the
// layout wireTypeFor chose; for NULL they are left as they are.
void Query::Impl::writeParam(size_t index, const Column& wire) {
    unsigned char* slot = inBuffer.data() + wire.offset;
    const Value& value = params[index].value();
    store<int16_t>(inBuffer.data() + wire.nullOffset, std::holds_alternative<std::monostate>(value) ? -1 : 0);
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>) {
                if (wire.type == SQL_BOOLEAN)
                    store<FB_BOOLEAN>(slot, v != 0 ? FB_TRUE : FB_FALSE);
                else
                    store<T>(slot, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                const std::string& sent = wireText[index];
                // A new blob is created in the query's transaction on each execution, and its id
                // fills the slot.
                if (wire.type == SQL_BLOB) {
                    store<ISC_QUAD>(slot, createBlob(sent));
                } else {
                    // A uint16 length prefix, then the bytes. They fit because wireTypeFor refused
                    // text over kMaxVarcharBytes and sized the item to at least the text's length.
                    store<uint16_t>(slot, static_cast<uint16_t>(sent.size()));
                    std::memcpy(slot + 2, sent.data(), sent.size());
                }
            } else if constexpr (std::is_same_v<T, DateTime>) {
                if (wire.type == SQL_TYPE_DATE) {
                    store<ISC_DATE>(slot, v.firebirdDate());
                } else if (wire.type == SQL_TYPE_TIME) {
                    store<ISC_TIME>(slot, v.firebirdTime());
                } else {
                    store<ISC_TIMESTAMP>(slot, ISC_TIMESTAMP{v.firebirdDate(), v.firebirdTime()});
                }
            }
        },
        value);
}

// Creates a blob in the query's transaction, writes the text in kBlobSegment pieces and closes it;
// empty text gives a blob with no segments. On failure the blob is cancelled rather than closed,
// and the error is rethrown.
ISC_QUAD Query::Impl::createBlob(const std::string& text) {
    Firebird::IAttachment* att = db.attachment();
    ISC_QUAD id{};
    Firebird::IBlob* blob = call([&](auto* st) { return att->createBlob(st, tr.handle(), &id, 0, nullptr); });
    try {
        for (size_t at = 0; at < text.size(); at += kBlobSegment) {
            const unsigned length = static_cast<unsigned>(std::min<size_t>(kBlobSegment, text.size() - at));
            call([&](auto* st) { blob->putSegment(st, length, text.data() + at); });
        }
        call([&](auto* st) { blob->close(st); });
    } catch (...) {
        detail::closeOrRelease(blob, [](auto* b, auto* st) { b->cancel(st); });
        throw;
    }
    return id;
}

// Refuses to run without an attachment and a transaction handle. Any getSegment result other than
// RESULT_NO_DATA appends the bytes got and reads on, so segments longer than the buffer arrive in
// several pieces.
std::string Query::Impl::readBlob(ISC_QUAD id) const {
    Firebird::IAttachment* att = db.attachment();
    if (!att || !tr.handle())
        throw Error("Cannot read a BLOB without a connection and an active transaction");
    Firebird::IBlob* blob = call([&](auto* st) { return att->openBlob(st, tr.handle(), &id, 0, nullptr); });
    std::string text;
    try {
        std::vector<char> chunk(kBlobSegment);
        for (;;) {
            unsigned got = 0;
            const int result = call([&](auto* st) {
                return blob->getSegment(st, static_cast<unsigned>(chunk.size()), chunk.data(), &got);
            });
            if (result == Firebird::IStatus::RESULT_NO_DATA) break;
            text.append(chunk.data(), got);
        }
        call([&](auto* st) { blob->close(st); });
    } catch (...) {
        detail::closeOrRelease(blob, [](auto* b, auto* st) { b->close(st); });
        throw;
    }
    return text;
}

// Order: connection check, transaction (auto-started if allowed), preparation (redone after a
// reconnect), closing any previous cursor, then the input message. Without inputs, null metadata
// and a null buffer are passed.
void Query::Impl::execute() {
    if (!db.attachment()) throw Error("Database is not connected");
    ensureTransaction();
    ensurePrepared();
    closeCursor();
    executed = false;
    buildInputMessage();
    Firebird::IMessageMetadata* inMeta = inputs.empty() ? nullptr : messageMeta.get();
    void* inData = inputs.empty() ? nullptr : inBuffer.data();
    if (hasCursor) {
        cursor = call([&](auto* st) {
            return statement->openCursor(st, tr.handle(), inMeta, inData, outputMeta.get(), 0);
        });
        executed = true;
        try {
            fetch();  // errors such as lock conflicts of "WITH LOCK" come with the first fetch
        } catch (...) {
            // The cursor is closed when its first fetch fails, so isOpen() is false and next()
            // returns false.
            closeCursor();
            throw;
        }
        return;
    }
    // Non-cursor statements run once, writing any outputs straight into outBuffer.
    call([&](auto* st) {
        statement->execute(st, tr.handle(), inMeta, inData, outputMeta.get(),
                           outputs.empty() ? nullptr : outBuffer.data());
    });
    executed = true;
    hasRow = !outputs.empty();  // EXECUTE PROCEDURE, ... RETURNING: one row
    atEnd = !hasRow;
    rowChanged();
}

// Asks the statement for isc_info_sql_records and parses the reply. All counts stay zero when
// nothing is prepared or executed, or when the reply does not start with that tag.
RowCounts Query::Impl::rowCounts() const {
    RowCounts counts;
    if (!statement || !executed) return counts;
    const unsigned char item[] = {isc_info_sql_records, isc_info_end};
    unsigned char buffer[128] = {};
    call([&](auto* st) { statement->getInfo(st, sizeof item, item, sizeof buffer, buffer); });
    // isc_info_sql_records, length(2), then per counter: tag, length(2), value.
    auto number = [&](size_t at, size_t length) {
        int64_t value = 0;
        // Little-endian, at most 8 bytes: bytes 0x05 0x01 give 5 + 1 * 256 = 261.
        for (size_t k = 0; k < length && k < 8; ++k) value |= static_cast<int64_t>(buffer[at + k]) << (8 * k);
        return value;
    };
    if (buffer[0] != isc_info_sql_records) return counts;
    // The reply's own length bounds the scan, capped at the buffer size.
    const size_t end = std::min<size_t>(sizeof buffer, 3 + static_cast<size_t>(number(1, 2)));
    for (size_t at = 3; at + 3 <= end && buffer[at] != isc_info_end;) {
        const unsigned char tag = buffer[at];
        const size_t length = static_cast<size_t>(number(at + 1, 2));
        // A counter running past the end stops the scan and keeps the counts read so far.
        if (at + 3 + length > end) break;
        const int64_t value = number(at + 3, length);
        if (tag == isc_info_req_insert_count) counts.inserted = value;
        if (tag == isc_info_req_update_count) counts.updated = value;
        if (tag == isc_info_req_delete_count) counts.deleted = value;
        at += 3 + length;
    }
    return counts;
}

// ---------------------------------------------------------------------------

Query::Query(Database& db, Transaction& tr) : impl_(std::make_unique<Impl>(db, tr)) {}

// Defined here, where Impl is complete, as std::unique_ptr requires for its deleter.
Query::~Query() = default;

// Same text keeps the preparation and only closes the cursor, so running the statement again skips
// a prepare. Different text unprepares, and the next use prepares lazily.
void Query::setSql(const std::string& sql) {
    if (sql == impl_->sql) {
        impl_->closeCursor();
        return;
    }
    impl_->unprepare();
    impl_->sql = sql;
}

void Query::unprepare() {
    impl_->unprepare();
}

const std::string& Query::sql() const {
    return impl_->sql;
}

void Query::setAutoStartTransaction(bool on) {
    impl_->autoStart = on;
}

// An fb::Error is rebuilt with its message passed through messageFromConnection, keeping its
// codes. Other exceptions, and errors on a PassThrough connection, pass unchanged.
template <typename F>
auto Query::withMessagesInUtf8(F&& f) {
    try {
        return f();
    } catch (const Error& e) {
        const TextCharset charset = impl_->db.textCharset();
        if (charset == TextCharset::PassThrough) throw;
        throw Error(messageFromConnection(e.what(), charset), e.codes());
    }
}

void Query::prepare() {
    withMessagesInUtf8([&] { impl_->prepare(); });
}

// Prepares first if needed, so the count is the server's number of inputs.
size_t Query::paramCount() {
    withMessagesInUtf8([&] { impl_->ensurePrepared(); });
    return impl_->params.size();
}

// Index is 0-based and is checked against the prepared statement's parameter count.
Param& Query::param(size_t index) {
    withMessagesInUtf8([&] { impl_->ensurePrepared(); });
    if (index >= impl_->params.size())
        throw Error("Parameter index " + std::to_string(index) + " out of range (the statement has " +
                    std::to_string(impl_->params.size()) + ")");
    return impl_->params[index];
}

Param& Query::param(const std::string& name) {
    withMessagesInUtf8([&] { impl_->ensurePrepared(); });
    // The leading ':' is optional and ASCII case is ignored: ':id', 'ID' and 'Id' all find the key
    // ID.
    const std::string key = toUpperAscii(!name.empty() && name[0] == ':' ? name.substr(1) : name);
    auto it = impl_->named.find(key);
    if (it == impl_->named.end()) throw Error("Unknown parameter :" + key + " in: " + impl_->sql);
    return it->second;
}

void Query::execute() {
    withMessagesInUtf8([&] { impl_->execute(); });
}

// execute() already fetched the first row, so the first next() moves to the second. A loop reads
// the current row before calling next() and stops when it returns false. Without an open cursor
// (such as after EXECUTE PROCEDURE) this only ends the single row.
bool Query::next() {
    if (impl_->cursor && !impl_->atEnd) {
        withMessagesInUtf8([&] { impl_->fetch(); });
        return impl_->hasRow;
    }
    impl_->hasRow = false;
    impl_->atEnd = true;
    return false;
}

bool Query::eof() const {
    return impl_->atEnd;
}

void Query::close() {
    impl_->closeCursor();
}

bool Query::isOpen() const {
    return impl_->cursor != nullptr;
}

size_t Query::fieldCount() const {
    return impl_->fields.size();
}

const Field& Query::field(size_t index) const {
    if (index >= impl_->fields.size())
        throw Error("Field index " + std::to_string(index) + " out of range (the statement has " +
                    std::to_string(impl_->fields.size()) + ")");
    return impl_->fields[index];
}

// Aliases are searched first, then underlying field names, both ignoring case; the first match
// wins, so with duplicate aliases the earliest column is returned.
const Field& Query::field(const std::string& name) const {
    for (size_t i = 0; i < impl_->outputs.size(); ++i)
        if (equalsIgnoreCase(impl_->outputs[i].alias, name)) return impl_->fields[i];
    for (size_t i = 0; i < impl_->outputs.size(); ++i)
        if (equalsIgnoreCase(impl_->outputs[i].field, name)) return impl_->fields[i];
    throw Error("Unknown field " + name + " in: " + impl_->sql);
}

// Counts refer to the last execution of the current preparation; they are all zero before any
// execute.
RowCounts Query::rowCounts() const {
    return impl_->rowCounts();
}

}  // namespace tavrix::fb
