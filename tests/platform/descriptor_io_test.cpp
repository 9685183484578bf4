/*
 * Tests readToEnd and writeAll on pipes and on the invalid descriptor -1, and tests UniqueFd's
 * explicit close. Both I/O functions return 0 on success and the errno value on failure.
 * pipeHolding fills a pipe and closes its write end, so reads stop at end of file.
 */
#include "platform/descriptor_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/unique_fd.h"

namespace tavrix {

namespace {

// A pipe that holds `content` and is closed for writing.
UniqueFd pipeHolding(const std::string& content) {
    // All of the content is written before anything reads it, so it has to fit in the pipe.
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd readEnd(fds[0]);
    // writeEnd is closed when the function returns, which gives the reader an end of file after
    // the content.
    UniqueFd writeEnd(fds[1]);
    EXPECT_EQ(::write(writeEnd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    return readEnd;
}

}  // namespace

TEST(ReadToEnd, AppendsUntilEndOfFileOrTheLimit) {
    const std::string content(50000, 'x');
    std::string text = "before:";
    EXPECT_EQ(readToEnd(pipeHolding(content).get(), text), 0);
    EXPECT_EQ(text, "before:" + content);

    std::string limited;
    // With a limit of 10, the read must return at least 10 bytes but not all 50000. The exact
    // count is not pinned.
    EXPECT_EQ(readToEnd(pipeHolding(content).get(), limited, 10), 0);
    EXPECT_GE(limited.size(), 10u);
    EXPECT_LT(limited.size(), content.size());
}

TEST(WriteAll, WritesEveryByte) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const std::string content(50000, 'y');
    EXPECT_EQ(writeAll(writeEnd.get(), content), 0);
    // Closing the write end first lets readToEnd reach end of file instead of waiting for more
    // data.
    writeEnd.reset();
    std::string text;
    EXPECT_EQ(readToEnd(readEnd.get(), text), 0);
    EXPECT_EQ(text, content);
}

TEST(DescriptorIo, FailuresGiveTheirErrnoValue) {
    std::string text;
    EXPECT_EQ(readToEnd(-1, text), EBADF);
    EXPECT_EQ(text, "");
    EXPECT_EQ(writeAll(-1, "x"), EBADF);
    // An empty write returns 0 even on descriptor -1.
    EXPECT_EQ(writeAll(-1, ""), 0);  // nothing to write
}

TEST(UniqueFd, CloseReportsItsResultAndLeavesNothingOpen) {
    UniqueFd fd = pipeHolding("");
    ASSERT_TRUE(fd.open());
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd.open());
    EXPECT_EQ(fd.close(), 0);  // nothing left to close
}

}  // namespace tavrix
