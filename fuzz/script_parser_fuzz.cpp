// The script parser on any text: the parse of a whole text must equal the
// parse of its lines, every entry must be readable, and the executor's walk
// must reach the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "schema/script_parser.h"

namespace {

using tavrix::ScriptError;
using tavrix::ScriptParser;
using tavrix::ScriptStatement;

// A failed property: libFuzzer keeps the input that led here.
void require(bool holds) {
    if (!holds) std::abort();
}

// The message of the parse, empty when it succeeded.
template <typename Parse>
std::string parsed(Parse parse) {
    try {
        parse();
    } catch (const ScriptError& e) {
        return std::string("error: ") + e.what();
    }
    return "";
}

bool sameEntries(const ScriptParser& a, const ScriptParser& b) {
    if (a.count() != b.count()) return false;
    for (int i = 0; i < a.count(); ++i) {
        const ScriptStatement x = a.statement(i);
        const ScriptStatement y = b.statement(i);
        if (x.kind != y.kind || x.text != y.text || x.level != y.level || x.param != y.param) return false;
    }
    return true;
}

// Walks the list as the executor does, answering existence queries by the
// parity of their text's length, and checks that each step moves forward.
void walk(ScriptParser& parser) {
    parser.setSleeper([](int) {});
    try {
        parser.first();
        while (!parser.eof()) {
            const int index = parser.currentIndex();
            require(index >= 0 && index < parser.count());
            const ScriptStatement entry = parser.statement(index);
            require(entry.level >= 0);
            parser.reportResult(entry.text.size() % 2 == 0);
            require(parser.currentIndex() > index);
        }
    } catch (const ScriptError&) {
        // A negative {$sleep} ends the walk.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string script(reinterpret_cast<const char*>(data), size);

    ScriptParser whole;
    const std::string wholeOutcome = parsed([&] { whole.parseText(script, ';'); });
    ScriptParser byLines;
    const std::string linesOutcome = parsed([&] { byLines.parse(tavrix::splitScriptLines(script), ';'); });
    require(wholeOutcome == linesOutcome);
    require(sameEntries(whole, byLines));

    if (wholeOutcome.empty()) walk(whole);
    return 0;
}
