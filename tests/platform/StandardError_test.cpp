#include "platform/StandardError.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Longest a test waits for a write that must not wait for the reader.
constexpr std::chrono::seconds kReturnBound{20};
// A descriptor counts as full once it has had no room for this long, after
// at most this many rounds of filling.
constexpr int kSettleMs = 500;
constexpr int kFillRounds = 100;

// A descriptor as standard error may be (the writer's end, blocking as a
// shell leaves it) and the reader's end, which the test reads only when it says so.
struct Channel {
    const char* kind;
    int writer = -1;
    int reader = -1;
    // Fills the writer's side until one more byte would have to wait: a
    // socket through sends that do not wait, anything else through a
    // description of its own that does not block.
    void Fill() const {
        struct stat st {};
        fstat(writer, &st);
        const bool socket = S_ISSOCK(st.st_mode);
        const int fd = socket ? writer : open(("/proc/self/fd/" + std::to_string(writer)).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
        ASSERT_GE(fd, 0) << kind;
        const std::string page(4096, '#');
        // A terminal moves what it holds on to its reader's side a little
        // later: full means no room for a while.
        pollfd room{fd, POLLOUT, 0};
        for (int round = 0; round < kFillRounds && (round == 0 || poll(&room, 1, kSettleMs) == 1); ++round) {
            for (std::size_t piece : {page.size(), std::size_t{1}}) {
                while ((socket ? send(fd, page.data(), piece, MSG_DONTWAIT) : write(fd, page.data(), piece)) > 0) {
                }
            }
        }
        if (!socket) close(fd);
    }
    // Everything there is to read now.
    std::string Drain() const {
        std::string all;
        char buf[4096];
        pollfd p{reader, POLLIN, 0};
        while (poll(&p, 1, 200) == 1) {
            const ssize_t n = read(reader, buf, sizeof buf);
            if (n <= 0) break;
            all.append(buf, static_cast<std::size_t>(n));
        }
        return all;
    }
    void Close() const {
        close(writer);
        close(reader);
    }
};

Channel Pipe() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    return {"pipe", fds[1], fds[0]};
}

Channel SocketPair() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {"stream socket", fds[0], fds[1]};
}

// A terminal in raw mode (line feeds stay line feeds); its master is the reader.
Channel Terminal() {
    int master = -1, slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    return {"terminal", slave, master};
}

// Whether `fd`'s description is without O_NONBLOCK, as others sharing it expect.
bool Blocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0; }

// Writes `line` on another thread; false when it did not return within the bound.
bool WriteReturns(LineOutput& output, const std::string& line, bool* written) {
    auto done = std::async(std::launch::async, [&] { return output.WriteLine(line); });
    if (done.wait_for(kReturnBound) != std::future_status::ready) return false;
    *written = done.get();
    return true;
}

TEST(LineOutput, LinesForAFullDescriptorAreDroppedAndTheNextLineOutSaysHowMany) {
    for (const Channel& c : {Pipe(), SocketPair(), Terminal()}) {
        {
            LineOutput output(c.writer);
            ASSERT_TRUE(output.WriteLine("at once")) << c.kind;
            EXPECT_EQ(c.Drain(), "at once\n") << c.kind;
            c.Fill();
            bool written = true;
            ASSERT_TRUE(WriteReturns(output, "first", &written)) << c.kind << ": waited for the reader";
            EXPECT_FALSE(written) << c.kind;
            ASSERT_TRUE(WriteReturns(output, "second", &written)) << c.kind << ": waited for the reader";
            EXPECT_FALSE(written) << c.kind;
            const std::string filled = c.Drain();
            EXPECT_EQ(filled.find_first_not_of('#'), std::string::npos) << c.kind;
            EXPECT_TRUE(output.WriteLine("third")) << c.kind;
            EXPECT_EQ(c.Drain(), "quillon: 2 lines left out here: standard error was not being read\nthird\n") << c.kind;
            // The caller's description is left as it was: blocking.
            EXPECT_TRUE(Blocking(c.writer)) << c.kind;
        }
        c.Close();
    }
}

TEST(LineOutput, TheEndOfALineCutShortGoesOutBeforeTheNextLine) {
    const Channel c = Pipe();
    {
        LineOutput output(c.writer);
        c.Fill();
        // Room for one page of the line only.
        char page[4096];
        ASSERT_EQ(read(c.reader, page, sizeof page), static_cast<ssize_t>(sizeof page));
        const std::string longLine(10000, 'x');
        bool written = true;
        ASSERT_TRUE(WriteReturns(output, longLine, &written));
        EXPECT_FALSE(written);
        std::string all = c.Drain();
        EXPECT_TRUE(output.WriteLine("next"));
        all += c.Drain();
        EXPECT_EQ(all.substr(all.find_first_not_of('#')), longLine + "\nnext\n");
    }
    c.Close();
}

TEST(LineOutput, AReaderThatWentAwayOrNoDescriptorAtAllLosesTheLineWithoutEndingTheProcess) {
    const Channel c = Pipe();
    close(c.reader);
    {
        LineOutput gone(c.writer);
        bool written = true;
        ASSERT_TRUE(WriteReturns(gone, "nobody", &written));
        EXPECT_FALSE(written);
    }
    close(c.writer);
    LineOutput none(-1);
    EXPECT_FALSE(none.WriteLine("nowhere"));
}

}  // namespace
