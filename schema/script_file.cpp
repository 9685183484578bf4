#include "schema/script_file.h"

#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace tavrix {

namespace {

constexpr size_t kReadChunk = 65536;
constexpr size_t kInflateChunk = 16384;
// zlib counts its input in uInt; longer input is handed over in pieces.
constexpr size_t kInflateInputPiece = size_t{1} << 30;

// "64 MB", "512 KB" or "1000 bytes".
std::string sizeText(size_t bytes) {
    constexpr size_t kKilobyte = 1024;
    constexpr size_t kMegabyte = kKilobyte * kKilobyte;
    if (bytes >= kMegabyte && bytes % kMegabyte == 0) return std::to_string(bytes / kMegabyte) + " MB";
    if (bytes >= kKilobyte && bytes % kKilobyte == 0) return std::to_string(bytes / kKilobyte) + " KB";
    return std::to_string(bytes) + " bytes";
}

ScriptFileError fileTooLarge(const std::string& fileName, size_t sizeLimit) {
    return ScriptFileError("File " + fileName + " is larger than the script size limit of " +
                           sizeText(sizeLimit));
}

ScriptFileError inflatesTooLarge(const std::string& fileName, size_t sizeLimit) {
    return ScriptFileError("File " + fileName + " inflates to more than the script size limit of " +
                           sizeText(sizeLimit));
}

// Appends without ever giving `text` room for more than sizeLimit bytes;
// the caller has checked that the result fits.
void appendWithin(std::string& text, std::string_view more, size_t sizeLimit) {
    const size_t needed = text.size() + more.size();
    if (needed > text.capacity()) {
        // std::string::reserve may round a request up to twice the old room.
        std::string grown;
        grown.reserve(std::min(std::max(needed, 2 * text.capacity()), sizeLimit));
        grown.append(text);
        text.swap(grown);
    }
    text.append(more);
}

// The bytes of the file, read in chunks. A regular file larger than the
// limit is refused before it is read; anything else (a device, a pipe, a
// file still growing) is refused at the first byte over the limit.
std::string readFileBytes(const std::string& fileName, size_t sizeLimit) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) throw ScriptFileError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
    std::string bytes;
    std::error_code ec;
    if (std::filesystem::is_regular_file(fileName, ec)) {
        const uintmax_t size = std::filesystem::file_size(fileName, ec);
        if (!ec && size > sizeLimit) throw fileTooLarge(fileName, sizeLimit);
        if (!ec) bytes.reserve(static_cast<size_t>(size));
    }
    char chunk[kReadChunk];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        const auto got = static_cast<size_t>(in.gcount());
        if (got > sizeLimit - bytes.size()) throw fileTooLarge(fileName, sizeLimit);
        appendWithin(bytes, std::string_view(chunk, got), sizeLimit);
    }
    if (in.bad()) throw ScriptFileError("Cannot read file \"" + fileName + "\". " + std::strerror(errno));
    return bytes;
}

bool isZlibStream(std::string_view bytes) {
    return static_cast<unsigned char>(bytes[0]) == 0x78 && static_cast<unsigned char>(bytes[1]) == 0xDA;
}

std::string zlibMessage(const z_stream& stream, int code) {
    return stream.msg ? stream.msg : zError(code);
}

// A zlib inflation stream, ended when it goes.
class Inflater {
  public:
    Inflater() {
        const int rc = inflateInit(&stream_);
        if (rc != Z_OK) throw std::runtime_error(zlibMessage(stream_, rc));
    }
    ~Inflater() { inflateEnd(&stream_); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    z_stream& stream() { return stream_; }

  private:
    z_stream stream_{};
};

// Inflates the whole stream in output chunks of kInflateChunk bytes and
// hands each to `take`, which may throw to stop. A stream that stops before
// its end is damaged too: running half a script would leave a half-built
// schema.
void inflateStream(std::string_view compressed, const std::function<void(std::string_view)>& take) {
    Inflater inflater;
    z_stream& stream = inflater.stream();
    std::string_view input = compressed;
    char chunk[kInflateChunk];
    while (true) {
        if (stream.avail_in == 0 && !input.empty()) {
            const size_t piece = std::min(input.size(), kInflateInputPiece);
            stream.next_in = reinterpret_cast<const Bytef*>(input.data());
            stream.avail_in = static_cast<uInt>(piece);
            input.remove_prefix(piece);
        }
        stream.next_out = reinterpret_cast<Bytef*>(chunk);
        stream.avail_out = kInflateChunk;
        const int rc = inflate(&stream, Z_NO_FLUSH);
        const size_t produced = kInflateChunk - stream.avail_out;
        take(std::string_view(chunk, produced));
        if (rc == Z_STREAM_END) return;
        const bool starved = produced == 0 && stream.avail_in == 0 && input.empty();
        if (rc != Z_OK || starved) {
            throw std::runtime_error(rc == Z_OK || rc == Z_BUF_ERROR ? "unexpected end of compressed data"
                                                                     : zlibMessage(stream, rc));
        }
    }
}

// Inflates twice: first only to count the text, refusing it at the first
// byte over the limit, then into a text of exactly that size.
std::string inflateScript(std::string_view compressed, const std::string& fileName, size_t sizeLimit) {
    size_t size = 0;
    inflateStream(compressed, [&](std::string_view chunk) {
        if (chunk.size() > sizeLimit - size) throw inflatesTooLarge(fileName, sizeLimit);
        size += chunk.size();
    });
    std::string text;
    text.reserve(size);
    inflateStream(compressed, [&](std::string_view chunk) { text.append(chunk); });
    return text;
}

}  // namespace

std::string decodeScriptBytes(std::string_view bytes, const std::string& fileName, size_t sizeLimit) {
    if (bytes.size() < 2) throw ScriptFileError("Read beyond end of file");
    if (bytes.size() > sizeLimit) throw fileTooLarge(fileName, sizeLimit);
    if (isZlibStream(bytes)) return inflateScript(bytes, fileName, sizeLimit);
    return std::string(bytes);
}

std::string loadScriptFile(const std::string& fileName, size_t sizeLimit) {
    std::error_code ec;
    if (!std::filesystem::exists(fileName, ec)) throw ScriptFileError("File " + fileName + " not found");
    std::string bytes = readFileBytes(fileName, sizeLimit);
    if (bytes.size() >= 2 && !isZlibStream(bytes)) return bytes;  // the text itself, without a copy
    return decodeScriptBytes(bytes, fileName, sizeLimit);
}

}  // namespace tavrix
