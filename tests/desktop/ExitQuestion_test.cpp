// The exit question of the relay program, as a person meets it on the desktop:
// the close box and Esc on the window ask it alike, in a box captioned with the
// application's name; キャンセル leaves the window as it was, はい ends the program.
#include "Desktop.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

class ExitQuestionTest : public DesktopTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartWindowManager()); }

    TempDir m_dir;
    std::string m_instance = UniqueInstance("ask");
};

TEST_F(ExitQuestionTest, TheCloseBoxAndEscAskUnderTheApplicationsName) {
    auto relay = StartQuillon({m_instance}, m_dir.path());
    const std::string title = "TCP/IP-RS232C中継機(" + m_instance + ")";
    const std::optional<XWindow> window = WaitForWindow(title);
    ASSERT_TRUE(window) << relay->err();
    ASSERT_TRUE(WaitUntilFramed(*window));
    const struct {
        const char* how;
        std::function<void()> ask;
        const char* answer;  // キャンセル (Esc in the box), then はい (its default button)
    } cases[] = {
        {"the close box", [&] { X().Close(*window); }, "Escape"},
        {"Esc on the window", [&] {
             ASSERT_TRUE(PumpUntil([&] { return X().HasFocus(*window); }, 10000)) << "the window never had the focus";
             X().Key("Escape");
         }, "Return"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        c.ask();
        ASSERT_TRUE(WaitForExitQuestion()) << "no box captioned " << kExitQuestionTitle;
        ASSERT_TRUE(AnswerExitQuestion(c.answer)) << "no answer to the exit question";
    }
    EXPECT_EQ(relay->Wait(kExitMs), 0) << relay->err();
}

}  // namespace
