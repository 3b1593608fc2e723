#include "platform/SystemError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <netdb.h>
#include <string>
#include <vector>

namespace {

// Tests run in the C locale, where the C library's messages are English.
TEST(SystemError, TextOfKnownAndUnknownCodes) {
    const std::vector<std::pair<int, std::string>> rows = {
        {ENOENT, "No such file or directory"},
        {EADDRINUSE, "Address already in use"},
        {ECONNREFUSED, "Connection refused"},
        {EIO, "Input/output error"},
        {99999, "Unknown error 99999"},
        {-1, "Unknown error -1"},
        // A failed host lookup keeps the resolver's own reason.
        {ResolverErrno(EAI_NONAME), "Name or service not known"},
        {ResolverErrno(EAI_AGAIN), "Temporary failure in name resolution"},
    };
    for (const auto& [err, text] : rows) {
        EXPECT_EQ(SystemErrorText(err), text) << "errno " << err;
    }
}

TEST(SystemError, LastTextReadsErrno) {
    errno = EACCES;
    EXPECT_EQ(LastSystemErrorText(), "Permission denied");
    errno = ETIMEDOUT;
    EXPECT_EQ(LastSystemErrorText(), "Connection timed out");
}

}  // namespace
