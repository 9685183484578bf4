/*
 * Drains the descriptor into text through a 16 KB stack buffer, checking the limit only before
 * each read, and stops at end of file or a failed read.
 */
#include "platform/read_to_end.h"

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

}  // namespace tavrix
