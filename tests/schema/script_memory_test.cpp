// Heap use of the script parser and the script file loader on hostile input.
// This program replaces operator new and delete to count the bytes in use,
// so the bounds below hold whatever the time or the machine.
#include <gtest/gtest.h>
#include <malloc.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>

#include "schema/script_file.h"
#include "schema/script_parser.h"
#include "tests/support/test_folder.h"

namespace {

// Bytes the program holds through operator new now, and the most since the
// last resetPeak(). The test runs on one thread.
size_t heapInUse = 0;
size_t heapPeak = 0;

void* countedAllocation(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (!block) throw std::bad_alloc();
    heapInUse += malloc_usable_size(block);
    heapPeak = std::max(heapPeak, heapInUse);
    return block;
}

void countedRelease(void* block) noexcept {
    if (!block) return;
    heapInUse -= malloc_usable_size(block);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return countedAllocation(size); }
void* operator new[](std::size_t size) { return countedAllocation(size); }
void operator delete(void* block) noexcept { countedRelease(block); }
void operator delete[](void* block) noexcept { countedRelease(block); }
void operator delete(void* block, std::size_t) noexcept { countedRelease(block); }
void operator delete[](void* block, std::size_t) noexcept { countedRelease(block); }

namespace tavrix {

namespace {

// The most heap that `action` held at once beyond what was in use before it.
size_t peakHeapOf(const std::function<void()>& action) {
    const size_t before = heapInUse;
    heapPeak = heapInUse;
    action();
    return heapPeak - before;
}

constexpr size_t kScriptSize = 64 * 1024;
// What a parsed script may take per byte of its text: a list entry per
// two-byte statement is the worst case the parser allows for.
constexpr size_t kParserBytesPerScriptByte = 12;

struct HostileScript {
    const char* name;
    std::string opening;  // once
    std::string unit;     // then repeated up to kScriptSize
};

void PrintTo(const HostileScript& script, std::ostream* os) { *os << script.name; }

std::string textOf(const HostileScript& script) {
    std::string text = script.opening;
    while (text.size() + script.unit.size() <= kScriptSize) text += script.unit;
    return text;
}

class ParsedScriptMemory : public ::testing::TestWithParam<HostileScript> {};

TEST_P(ParsedScriptMemory, StaysProportionalToTheScript) {
    const std::string text = textOf(GetParam());
    const size_t peak = peakHeapOf([&] {
        ScriptParser parser;
        parser.setSleeper([](int) {});
        try {
            parser.parseText(text, ';');
            for (parser.first(); !parser.eof();) parser.reportResult(false);
        } catch (const ScriptError&) {
            // Refusing the script is fine; the memory spent on it is what counts.
        }
    });
    EXPECT_LE(peak, kParserBytesPerScriptByte * text.size()) << peak / 1024 << " KB";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ParsedScriptMemory,
    ::testing::Values(HostileScript{"EmptyLines", "", "\n"},
                      HostileScript{"CarriageReturns", "", "\r"},
                      HostileScript{"TinyStatements", "", "s;"},
                      HostileScript{"TinyStatementsOnLines", "", "s;\n"},
                      HostileScript{"OneStatementOverShortLines", "", "s\n"},
                      HostileScript{"UnterminatedQuote", "select '", "x\n"},
                      HostileScript{"UnterminatedComment", "select 1 /*", "\n"},
                      HostileScript{"UnterminatedDirective", "{$", "x\n"},
                      HostileScript{"EmptyDirectives", "", "{$}"},
                      HostileScript{"TerminatorChanges", "", "set term ^;\nset term ;^\n"},
                      HostileScript{"NestedConditions", "", "{$ifexists t}"},
                      HostileScript{"ConditionBlocks", "", "{$ifexists table t}{$else}{$endif}"},
                      HostileScript{"FailuresIgnored", "{$errors off}\n", "s;"}),
    [](const auto& info) { return std::string(info.param.name); });

class LoadedScriptMemory : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = tavrix::test::makeTestFolder("tavrix-memory-"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A zlib stream (best compression) of `size` bytes of `filler`, made
    // chunk by chunk.
    std::string writeCompressed(const std::string& name, size_t size, char filler) {
        const std::string input(64 * 1024, filler);
        std::string packed;
        z_stream stream{};
        EXPECT_EQ(deflateInit(&stream, Z_BEST_COMPRESSION), Z_OK);
        char out[64 * 1024];
        for (size_t done = 0; done < size; done += input.size()) {
            const size_t piece = std::min(input.size(), size - done);
            const bool last = done + piece == size;
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
            stream.avail_in = static_cast<uInt>(piece);
            do {
                stream.next_out = reinterpret_cast<Bytef*>(out);
                stream.avail_out = sizeof out;
                deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
                packed.append(out, sizeof out - stream.avail_out);
            } while (stream.avail_out == 0);
        }
        deflateEnd(&stream);
        return write(name, packed);
    }

    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::filesystem::path dir_;
};

TEST_F(LoadedScriptMemory, ZlibBombIsRefusedWithoutHoldingItsText) {
    // 256 MB of blanks in about 261 KB.
    const std::string bomb = writeCompressed("bomb.zql", size_t{256} * 1024 * 1024, ' ');
    const size_t fileSize = std::filesystem::file_size(bomb);
    ASSERT_LT(fileSize, 300u * 1024);
    std::string message;
    const size_t peak = peakHeapOf([&] {
        try {
            loadScriptFile(bomb);
        } catch (const ScriptFileError& e) {
            message = e.what();
        }
    });
    EXPECT_EQ(message, "File " + bomb + " inflates to more than the script size limit of 64 MB");
    EXPECT_LE(peak, fileSize + 256 * 1024) << peak / 1024 << " KB";
}

TEST_F(LoadedScriptMemory, ScriptIsHeldOnceWithItsFileBytes) {
    constexpr size_t kTextSize = 8 * 1024 * 1024;
    const std::string packed = writeCompressed("packed.zql", kTextSize, 's');
    const std::string plain = write("plain.sql", std::string(kTextSize, 's'));
    struct Case {
        std::string path;
        size_t allowed;
    } cases[] = {
        {packed, kTextSize + std::filesystem::file_size(packed) + 256 * 1024},
        {plain, kTextSize + 256 * 1024},
    };
    for (const Case& c : cases) {
        size_t loaded = 0;
        const size_t peak = peakHeapOf([&] { loaded = loadScriptFile(c.path).size(); });
        EXPECT_EQ(loaded, kTextSize) << c.path;
        EXPECT_LE(peak, c.allowed) << c.path << ": " << peak / 1024 << " KB";
    }
}

}  // namespace

}  // namespace tavrix
