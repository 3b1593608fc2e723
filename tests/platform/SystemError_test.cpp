#include "platform/Codepage.h"
#include "platform/SystemError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <netdb.h>
#include <string>
#include <vector>

namespace {

// These run in the environment of the developer or CI, whose language is
// English (C, C.UTF-8 or en_*), where the C library's messages are English.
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

// The Japanese locale the system must have generated for the texts in Japanese.
constexpr char kJapanese[] = "ja_JP.UTF-8";
// A locale no system has.
constexpr char kMissing[] = "xx_YY.UTF-8";
constexpr char kEnglishNoEntry[] = "No such file or directory";
// glibc's Japanese texts (libc-l10n), in UTF-8.
constexpr char kJapaneseNoEntry[] = "そのようなファイルやディレクトリはありません";
constexpr char kJapaneseNoName[] = "名前またはサービスが不明です";
// Exit codes of the child that asks for one text.
constexpr int kTextAsExpected = 0;
constexpr int kOtherText = 1;

// The environment variables that choose the messages' language.
const char* const kLanguageVariables[] = {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG", "LANGUAGE"};

// One environment, and the text it must give for one code.
struct LocaleRow {
    const char* lcAll;       // LC_ALL, or null for unset
    const char* lcMessages;  // LC_MESSAGES, or null
    const char* lcCtype;     // LC_CTYPE, or null
    const char* lang;        // LANG, or null
    int err;
    const char* utf8;  // the text expected, in UTF-8 (the function gives it in CP932)
};

// In a freshly started child: sets the row's environment before the first
// text is asked for, then compares the text; a difference goes to standard error.
[[noreturn]] void CompareTextUnder(const LocaleRow& row) {
    for (const char* name : kLanguageVariables) unsetenv(name);
    const std::pair<const char*, const char*> set[] = {
        {"LC_ALL", row.lcAll}, {"LC_MESSAGES", row.lcMessages}, {"LC_CTYPE", row.lcCtype}, {"LANG", row.lang}};
    for (const auto& [name, value] : set)
        if (value) setenv(name, value, 1);
    const std::string got = SystemErrorText(row.err);
    const std::string global = std::setlocale(LC_ALL, nullptr);
    if (got != Utf8ToCp932(row.utf8)) {
        std::fprintf(stderr, "got \"%s\" (shown in UTF-8)\n", Cp932ToUtf8(got).c_str());
        std::_Exit(kOtherText);
    }
    if (global != "C") {
        std::fprintf(stderr, "the process-wide locale became %s\n", global.c_str());
        std::_Exit(kOtherText);
    }
    std::_Exit(kTextAsExpected);
}

class SystemErrorLocaleDeathTest : public ::testing::Test {
protected:
    // Each case runs in a child that starts the test program afresh, so that
    // no text was asked for before the case's environment is set.
    void SetUp() override {
        m_style = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    void TearDown() override { GTEST_FLAG_SET(death_test_style, m_style); }

private:
    std::string m_style;
};

TEST_F(SystemErrorLocaleDeathTest, TextsFollowTheEnvironmentsLanguage) {
    const locale_t japanese = newlocale(LC_ALL_MASK, kJapanese, locale_t{});
    if (japanese == locale_t{})
        GTEST_SKIP() << "the " << kJapanese << " locale is not generated here (package locales; "
                     << "localedef -i ja_JP -c -f UTF-8 -A /usr/share/locale/locale.alias ja_JP.UTF-8)";
    freelocale(japanese);
    const LocaleRow rows[] = {
        // Japanese (from the C library's translations, package libc-l10n), in CP932.
        {nullptr, nullptr, nullptr, kJapanese, ENOENT, kJapaneseNoEntry},
        {nullptr, nullptr, nullptr, kJapanese, ResolverErrno(EAI_NONAME), kJapaneseNoName},
        {kJapanese, nullptr, nullptr, "C", ENOENT, kJapaneseNoEntry},
        // The language of the messages alone, with a character set that cannot write it.
        {nullptr, kJapanese, "C", nullptr, ENOENT, kJapaneseNoEntry},
        // English under C or POSIX, LC_ALL over LANG, and where the named locale is missing.
        {nullptr, nullptr, nullptr, "C", ENOENT, kEnglishNoEntry},
        {"POSIX", nullptr, nullptr, kJapanese, ENOENT, kEnglishNoEntry},
        {nullptr, nullptr, nullptr, kMissing, ENOENT, kEnglishNoEntry},
        {nullptr, nullptr, nullptr, nullptr, ResolverErrno(EAI_NONAME), "Name or service not known"},
    };
    for (const LocaleRow& row : rows) {
        SCOPED_TRACE(testing::Message() << "LC_ALL=" << (row.lcAll ? row.lcAll : "") << " LC_MESSAGES="
                                        << (row.lcMessages ? row.lcMessages : "") << " LC_CTYPE="
                                        << (row.lcCtype ? row.lcCtype : "") << " LANG=" << (row.lang ? row.lang : "")
                                        << " errno " << row.err << ", expected " << row.utf8);
        EXPECT_EXIT(CompareTextUnder(row), testing::ExitedWithCode(kTextAsExpected), "");
    }
}

}  // namespace
