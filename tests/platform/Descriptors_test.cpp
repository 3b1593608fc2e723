// The process's descriptors: raising the limit at start, the reserve that
// makes room for the settings save once the process has run out, and how an
// accept() failure is sorted. Anything that changes the limit or runs out of
// descriptors happens in a child process.
#include "platform/Descriptors.h"
#include "support/OpenFds.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Exit code of a child whose checks all held; a failing one names its check on standard error.
constexpr int kChildPassed = 0;
constexpr int kChildFailed = 1;
// A limit low enough to run out of quickly, high enough for the test's own descriptors.
constexpr rlim_t kLowLimit = 64;
// Bound of the loop that uses every descriptor up.
constexpr int kMostOpens = 1000;
// What the save writes once the reserve has made room.
constexpr char kSaved[] = "[TCPIP]\nPORT=4000\n";

// Ends the child with a failure that names `what` (and the errno at hand).
[[noreturn]] void ChildFails(const char* what) {
    std::fprintf(stderr, "%s (errno: %s)\n", what, std::strerror(errno));
    std::_Exit(kChildFailed);
}

// Sets the soft and hard RLIMIT_NOFILE.
void SetLimit(rlim_t soft, rlim_t hard) {
    const rlimit limit{soft, hard};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) ChildFails("setrlimit");
}

// Opens /dev/null until no descriptor is left; false when the end was not EMFILE.
bool UseUpDescriptors() {
    for (int i = 0; i < kMostOpens; ++i) {
        if (open("/dev/null", O_RDONLY | O_CLOEXEC) < 0) return errno == EMFILE;
    }
    return false;
}

// Writes `bytes` to a new file at `path`; false when it cannot be opened or written.
bool SaveFile(const std::string& path, const char* bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const auto len = static_cast<ssize_t>(std::strlen(bytes));
    const bool written = write(fd, bytes, static_cast<std::size_t>(len)) == len;
    return close(fd) == 0 && written;
}

TEST(DescriptorsDeathTest, RaiseLiftsTheSoftLimitToTheHardOne) {
    const struct {
        rlim_t soft, hard;
    } rows[] = {
        {kLowLimit, 4 * kLowLimit},  // raised
        {kLowLimit, kLowLimit},      // already at the hard limit: left as it is
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "soft " << row.soft << ", hard " << row.hard);
        EXPECT_EXIT(
            {
                SetLimit(row.soft, row.hard);
                const DescriptorLimit got = RaiseDescriptorLimit();
                if (got.error != 0) ChildFails("RaiseDescriptorLimit reported an error");
                if (got.before != row.soft || got.now != row.hard || got.hard != row.hard)
                    ChildFails("RaiseDescriptorLimit reported other limits");
                rlimit now{};
                if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != row.hard)
                    ChildFails("the soft limit in force is not the hard one");
                std::_Exit(kChildPassed);
            },
            testing::ExitedWithCode(kChildPassed), "");
    }
}

// In the child: runs out of descriptors under a low limit, then saves `path`
// with the room the reserve makes, and takes the reserve back afterwards.
[[noreturn]] void RunOutThenSave(const std::string& path) {
    SetLimit(kLowLimit, kLowLimit);
    DescriptorReserve reserve;
    if (!reserve.Held()) ChildFails("the reserve took no descriptor");
    // A connection waits on the listener before the descriptors run out.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, SOMAXCONN) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        ChildFails("listen");
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ChildFails("connect");
    if (!UseUpDescriptors()) ChildFails("the descriptors did not run out with EMFILE");

    if (SaveFile(path, kSaved)) ChildFails("a file opened with no descriptor left");
    if (accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) >= 0) ChildFails("a connection was accepted with no descriptor left");
    if (errno != EMFILE) ChildFails("accept failed, but not for lack of descriptors");

    reserve.Release();
    if (!SaveFile(path, kSaved)) ChildFails("the save failed after the reserve made room");
    if (!reserve.Take()) ChildFails("the reserve could not be taken again after the save");
    if (SaveFile(path, kSaved)) ChildFails("the reserve taken again left a descriptor free");
    std::_Exit(kChildPassed);
}

TEST(DescriptorsDeathTest, ReserveMakesRoomForTheSaveOnceDescriptorsRanOut) {
    TempDir dir;
    const std::string settings = dir.file("Marlet1.ini");
    EXPECT_EXIT(RunOutThenSave(settings), testing::ExitedWithCode(kChildPassed), "");
    EXPECT_EQ(kSaved, ReadFileBytes(settings));
}

TEST(Descriptors, ReserveHoldsOneDescriptorUntilReleased) {
    const std::size_t before = OpenFdCount();
    {
        DescriptorReserve reserve;
        EXPECT_TRUE(reserve.Held());
        EXPECT_EQ(before + 1, OpenFdCount());
        EXPECT_TRUE(reserve.Take()) << "taking a held reserve again";
        EXPECT_EQ(before + 1, OpenFdCount()) << "a second take opened another descriptor";
        reserve.Release();
        EXPECT_FALSE(reserve.Held());
        EXPECT_EQ(before, OpenFdCount());
        reserve.Release();  // releasing twice does nothing
        EXPECT_TRUE(reserve.Take());
        EXPECT_EQ(before + 1, OpenFdCount());
    }
    EXPECT_EQ(before, OpenFdCount()) << "the reserve outlived its object";
}

TEST(Descriptors, AcceptFailuresAreSorted) {
    const std::pair<int, AcceptFailure> rows[] = {
        {EAGAIN, AcceptFailure::NoneWaiting},
        {EMFILE, AcceptFailure::OutOfDescriptors},
        {ENFILE, AcceptFailure::OutOfDescriptors},
        {ENOBUFS, AcceptFailure::OutOfMemory},
        {ENOMEM, AcceptFailure::OutOfMemory},
        {EINTR, AcceptFailure::Interrupted},
        {ECONNABORTED, AcceptFailure::ConnectionGone},
        {EPROTO, AcceptFailure::ConnectionGone},
        {EPERM, AcceptFailure::ConnectionGone},
        {ENETUNREACH, AcceptFailure::ConnectionGone},
        {EHOSTUNREACH, AcceptFailure::ConnectionGone},
        {EBADF, AcceptFailure::ListenerBroken},
        {EINVAL, AcceptFailure::ListenerBroken},
        {ENOTSOCK, AcceptFailure::ListenerBroken},
    };
    for (const auto& [err, kind] : rows) {
        EXPECT_EQ(kind, AcceptFailureOf(err)) << std::strerror(err);
        EXPECT_EQ(kind == AcceptFailure::OutOfDescriptors, IsOutOfDescriptors(err)) << std::strerror(err);
    }
}

}  // namespace
