// The script file loader on any file content, plain or claiming to be a zlib
// stream: it returns the text or one of its documented errors, never more
// text than the limit, and reading the bytes from a file gives what decoding
// them in memory gives.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "schema/script_file.h"

namespace {

// Small, so that the fuzzer's short inputs reach it both plain and inflated.
constexpr size_t kSizeLimit = 2048;

void require(bool holds) {
    if (!holds) std::abort();
}

// "text:<text>" or "error:<message>".
template <typename Load>
std::string outcomeOf(Load load) {
    try {
        const std::string text = load();
        require(text.size() <= kSizeLimit);
        return "text:" + text;
    } catch (const std::runtime_error& e) {  // ScriptFileError or a damaged stream
        return std::string("error:") + e.what();
    }
}

// An anonymous in-memory file, rewritten for every input and read through
// its /proc name like any file.
class MemoryFile {
  public:
    MemoryFile() : fd_(memfd_create("script", 0)), name_("/proc/self/fd/" + std::to_string(fd_)) {
        require(fd_ >= 0);
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    const std::string& hold(std::string_view bytes) {
        require(ftruncate(fd_, 0) == 0);
        require(pwrite(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
        return name_;
    }

  private:
    int fd_;
    std::string name_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MemoryFile file;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string& name = file.hold(bytes);

    const std::string decoded = outcomeOf([&] { return tavrix::decodeScriptBytes(bytes, name, kSizeLimit); });
    const std::string loaded = outcomeOf([&] { return tavrix::loadScriptFile(name, kSizeLimit); });
    require(decoded == loaded);
    return 0;
}
