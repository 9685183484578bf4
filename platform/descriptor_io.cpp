/*
 * Moves whole texts through a descriptor by looping over read or write until the text is done, so
 * a short transfer leads to further calls.
 */
#include "platform/descriptor_io.h"

#include <unistd.h>

#include <cerrno>

namespace tavrix {

int readToEnd(int fd, std::string& text, size_t limit) {
    char buffer[16384];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    return 0;
}

int writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A write may take fewer bytes than it was offered; dropping only the bytes written makes
        // the next pass send the rest.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace tavrix
