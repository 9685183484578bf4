#include "schema/script_file.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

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
            const std::string message = rc == Z_OK || rc == Z_BUF_ERROR ? "unexpected end of compressed data"
                                                                        : zlibMessage(stream, rc);
            inflateEnd(&stream);
            throw std::runtime_error(message);
        }
    } while (true);
    inflateEnd(&stream);
    return text;
}

}  // namespace

std::string loadScriptFile(const std::string& fileName) {
    std::error_code ec;
    if (!std::filesystem::exists(fileName, ec)) throw ScriptFileError("File " + fileName + " not found");
    std::vector<char> bytes = readWholeFile(fileName);
    if (bytes.size() < 2) throw ScriptFileError("Read beyond end of file");
    if (isZlibStream(bytes)) return inflateScript(bytes);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace tavrix
