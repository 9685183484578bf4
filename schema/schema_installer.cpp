#include "schema/schema_installer.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fb/query.h"
#include "fb/transaction.h"
#include "schema/script_parser.h"

namespace tavrix {

namespace {

constexpr size_t kInflateChunk = 16384;

std::vector<char> readWholeFile(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) throw ScriptFileError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw ScriptFileError("Cannot read file \"" + fileName + "\". " + std::strerror(errno));
    return bytes;
}

bool isZlibStream(const std::vector<char>& bytes) {
    return static_cast<unsigned char>(bytes[0]) == 0x78 && static_cast<unsigned char>(bytes[1]) == 0xDA;
}

std::string zlibMessage(const z_stream& stream, int code) {
    return stream.msg ? stream.msg : zError(code);
}

// Inflates in output chunks of kInflateChunk bytes until the stream ends. A
// stream that stops before its end is damaged too: running half a script
// would leave a half-built schema.
std::string inflateScript(std::vector<char>& compressed) {
    z_stream stream{};
    int rc = inflateInit(&stream);
    if (rc != Z_OK) throw std::runtime_error(zlibMessage(stream, rc));
    stream.next_in = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());

    std::string text;
    char chunk[kInflateChunk];
    do {
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = kInflateChunk;
        rc = inflate(&stream, Z_NO_FLUSH);
        const size_t produced = kInflateChunk - stream.avail_out;
        text.append(chunk, produced);
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK || (produced == 0 && stream.avail_in == 0)) {
            const std::string message =
                rc == Z_OK || rc == Z_BUF_ERROR ? "unexpected end of compressed data" : zlibMessage(stream, rc);
            inflateEnd(&stream);
            throw std::runtime_error(message);
        }
    } while (true);
    inflateEnd(&stream);
    return text;
}

}  // namespace

std::string SchemaInstaller::loadScriptFile(const std::string& fileName) {
    std::error_code ec;
    if (!std::filesystem::exists(fileName, ec)) throw ScriptFileError("File " + fileName + " not found");
    std::vector<char> bytes = readWholeFile(fileName);
    if (bytes.size() < 2) throw ScriptFileError("Read beyond end of file");
    if (isZlibStream(bytes)) return inflateScript(bytes);
    return std::string(bytes.begin(), bytes.end());
}

namespace {

// Carries out the parsed script; the transaction is never left active.
class ScriptExecutor {
public:
    explicit ScriptExecutor(fb::Database& db) : trw_(db), q1_(db, trw_) { q1_.setAutoStartTransaction(true); }

    ~ScriptExecutor() {
        try {
            q1_.close();
            if (trw_.active()) trw_.rollback();
        } catch (...) {
            // The transaction's own destructor rolls back what is left.
        }
    }

    void run(ScriptParser& parser) {
        bool lastHadRow = false;
        parser.first();
        while (!parser.eof()) {
            const ScriptStatement& st = parser.getStatement(parser.currentIndex());
            switch (st.Kind) {
                case StatementType::sCommit:
                    trw_.commit();
                    break;
                case StatementType::sRollBack:
                    trw_.rollback();
                    break;
                case StatementType::sDML:
                case StatementType::sIfExists:
                case StatementType::sIfNotExists:
                    lastHadRow = execute(st.Text);
                    break;
                default:
                    break;
            }
            parser.reportResult(lastHadRow);
        }
    }

private:
    bool execute(const std::string& sql) {
        q1_.close();
        q1_.setSql(sql);
        q1_.execute();
        return q1_.isOpen() && !q1_.eof();
    }

    fb::Transaction trw_;
    fb::Query q1_;
};

}  // namespace

void SchemaInstaller::runScript(fb::Database& db, const std::string& fileName) {
    const std::string text = loadScriptFile(fileName);
    ScriptParser parser;
    parser.parse(SplitScriptLines(text), ';');
    ScriptExecutor executor(db);
    executor.run(parser);
}

}  // namespace tavrix
