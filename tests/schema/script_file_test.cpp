// Reading script files: plain, zlib-compressed, damaged, missing, too large.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "schema/script_file.h"
#include "tests/support/test_folder.h"

namespace tavrix {

namespace {

class ScriptFile : public ::testing::Test {
protected:
    // Each test writes into its own folder, which TearDown removes with everything in it.
    void SetUp() override { dir_ = test::makeTestFolder("tavrix-script-"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    static std::string compress(const std::string& text) {
        // compressBound gives the worst-case size; compress2 writes back the real size, and the
        // string is cut to it.
        uLongf size = compressBound(text.size());
        std::string out(size, '\0');
        EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                            reinterpret_cast<const Bytef*>(text.data()), text.size(), Z_BEST_COMPRESSION),
                  Z_OK);
        out.resize(size);
        return out;
    }

    std::filesystem::path dir_;
};

std::string bigScript() {
    std::string text;
    // Lines of CRLF-ended inserts are added until the text reaches 100000 bytes, which is more
    // than four chunks of 16384.
    for (int i = 0; text.size() < 100000; ++i)
        text += "insert into T (A, B) values (" + std::to_string(i) + ", 'row " + std::to_string(i) + "');\r\n";
    return text;
}

}  // namespace

TEST_F(ScriptFile, PlainTextIsTakenByteForByte) {
    // Bytes above 0x7F and the mixed CRLF and LF endings must come back unchanged; the loader does
    // not convert the text.
    const std::string text = "create table t (a integer);\r\n-- \xC0\xE1\xE2 (WIN1251 bytes stay as they are)\n";
    EXPECT_EQ(loadScriptFile(write("plain.sql", text)), text);
}

TEST_F(ScriptFile, CompressedScriptLongerThanOneChunkIsReadWhole) {
    const std::string text = bigScript();
    const std::string packed = compress(text);
    // 0x78 0xDA is the zlib stream header that best compression writes, so the loader is given a
    // real zlib stream.
    ASSERT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
    ASSERT_EQ(static_cast<unsigned char>(packed[1]), 0xDA);
    ASSERT_GT(text.size(), 16384u * 4);
    EXPECT_EQ(loadScriptFile(write("big.zql", packed)), text);
}

TEST_F(ScriptFile, FailuresCarryTheirMessages) {
    const std::string packed = compress(bigScript());
    std::string damaged = packed;
    // Two bytes in the middle are flipped. zlib's wording for this damage can vary, so only a
    // non-empty message is required.
    damaged[packed.size() / 2] ^= 0x5A;
    damaged[packed.size() / 2 + 1] ^= 0xA5;
    // Half the stream is kept, so inflation runs out of input before the stream ends.
    const std::string truncated = packed.substr(0, packed.size() / 2);

    struct Case {
        const char* what;
        std::string path;
        std::string message;  // empty: any message
    } cases[] = {
        {"missing", (dir_ / "none.zql").string(), "File " + (dir_ / "none.zql").string() + " not found"},
        {"empty", write("empty.zql", ""), "Read beyond end of file"},
        {"one byte", write("one.zql", "x"), "Read beyond end of file"},
        {"damaged", write("damaged.zql", damaged), ""},
        {"truncated", write("truncated.zql", truncated), "unexpected end of compressed data"},
    };
    for (const auto& c : cases) {
        try {
            loadScriptFile(c.path);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const std::exception& e) {
            if (!c.message.empty()) {
                EXPECT_EQ(std::string(e.what()), c.message) << c.what;
            }
            // Every failure, including one whose text is not fixed, must carry some message.
            EXPECT_STRNE(e.what(), "") << c.what;
        }
    }
}

TEST_F(ScriptFile, TextsOverTheSizeLimitAreRefusedNamingFileAndLimit) {
    const std::string text = bigScript().substr(0, 1000);
    const std::string plain = write("plain.sql", text);
    const std::string packed = write("packed.zql", compress(text));
    const std::string sparse = write("sparse.sql", "");
    // The file is grown without writing data, so the default limit (64 MB in the message) can be
    // passed cheaply.
    std::filesystem::resize_file(sparse, kDefaultScriptSizeLimit + 1);

    struct Case {
        const char* what;
        std::string path;
        std::optional<size_t> limit;  // none: the default
        std::string message;          // empty: the text is loaded
    } cases[] = {
        {"plain file at the limit", plain, 1000, ""},
        {"plain file a byte over", plain, 999, "File " + plain + " is larger than the script size limit of 999 bytes"},
        {"stream inflating to the limit", packed, 1000, ""},
        {"stream inflating a byte over", packed, 999,
         "File " + packed + " inflates to more than the script size limit of 999 bytes"},
        {"file over the default limit", sparse, std::nullopt,
         "File " + sparse + " is larger than the script size limit of 64 MB"},
        {"endless device", "/dev/zero", 512 * 1024, "File /dev/zero is larger than the script size limit of 512 KB"},
    };
    for (const auto& c : cases) {
        try {
            // An empty optional calls the overload that takes no limit, so the default limit is
            // the one checked.
            const std::string loaded = c.limit ? loadScriptFile(c.path, *c.limit) : loadScriptFile(c.path);
            EXPECT_EQ(c.message, "") << c.what << ": loaded";
            EXPECT_EQ(loaded, text) << c.what;
        } catch (const ScriptFileError& e) {
            EXPECT_EQ(std::string(e.what()), c.message) << c.what;
        }
    }
}

}  // namespace tavrix
