// Reading script files: plain, zlib-compressed, damaged, missing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "schema/script_file.h"

namespace tavrix {

namespace {

class ScriptFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("tavrix-script-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    static std::string compress(const std::string& text) {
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
    for (int i = 0; text.size() < 100000; ++i)
        text += "insert into T (A, B) values (" + std::to_string(i) + ", 'row " + std::to_string(i) + "');\r\n";
    return text;
}

}  // namespace

TEST_F(ScriptFile, PlainTextIsTakenByteForByte) {
    const std::string text = "create table t (a integer);\r\n-- \xC0\xE1\xE2 (WIN1251 bytes stay as they are)\n";
    EXPECT_EQ(loadScriptFile(write("plain.sql", text)), text);
}

TEST_F(ScriptFile, CompressedScriptLongerThanOneChunkIsReadWhole) {
    const std::string text = bigScript();
    const std::string packed = compress(text);
    ASSERT_EQ(static_cast<unsigned char>(packed[0]), 0x78);
    ASSERT_EQ(static_cast<unsigned char>(packed[1]), 0xDA);
    ASSERT_GT(text.size(), 16384u * 4);
    EXPECT_EQ(loadScriptFile(write("big.zql", packed)), text);
}

TEST_F(ScriptFile, FailuresCarryTheirMessages) {
    const std::string packed = compress(bigScript());
    std::string damaged = packed;
    damaged[packed.size() / 2] ^= 0x5A;
    damaged[packed.size() / 2 + 1] ^= 0xA5;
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
            EXPECT_STRNE(e.what(), "") << c.what;
        }
    }
}

}  // namespace tavrix
