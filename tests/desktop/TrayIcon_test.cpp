// A person's click on the relay's tray icon, through the panel (tint2) as the
// X server delivers it: the left button brings up a window that started hidden.
#include "Desktop.h"

#include <csignal>
#include <gtest/gtest.h>

namespace {


class TrayIconTest : public DesktopTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartWindowManager());
        ASSERT_NO_FATAL_FAILURE(StartTray());
    }
};

TEST_F(TrayIconTest, ALeftClickOnTheIconShowsTheWindowThatStartedHidden) {
    TempDir dir;
    const std::string instance = UniqueInstance("tray");
    const std::string title = "TCP/IP-RS232C中継機(" + instance + ")";
    ASSERT_TRUE(WriteFileBytes(dir.file("Marlet" + instance + ".ini"), "[START]\r\nICON=1\r\n"));
    auto relay = StartQuillon({instance}, dir.path());
    ASSERT_TRUE(PumpUntil([&] { return !X().TrayIcons().empty(); }, kDesktopStartMs)) << "no icon in the tray" << relay->err();
    EXPECT_TRUE(X().FindWindows(title).empty()) << "the window did not start hidden";

    ASSERT_TRUE(ClickTrayIcon(1, [&] { return !X().FindWindows(title).empty(); })) << "the click did not show the window";
    const std::optional<XWindow> window = WaitForWindow(title);
    ASSERT_TRUE(window);
    EXPECT_TRUE(WaitUntilFramed(*window));
    ASSERT_TRUE(relay->WaitUntilCatching(SIGTERM, kExitMs));
    relay->Signal(SIGTERM);
    EXPECT_EQ(relay->Wait(kExitMs), 0) << relay->err();
}

TEST_F(TrayIconTest, AWindowHiddenInTheTrayComesBackMinimizedWhenTheTrayGoes) {
    TempDir dir;
    const std::string instance = UniqueInstance("gone");
    const std::string title = "TCP/IP-RS232C中継機(" + instance + ")";
    ASSERT_TRUE(WriteFileBytes(dir.file("Marlet" + instance + ".ini"), "[START]\r\nICON=1\r\n"));
    auto relay = StartQuillon({instance}, dir.path());
    ASSERT_TRUE(PumpUntil([&] { return !X().TrayIcons().empty(); }, kDesktopStartMs)) << "no icon in the tray" << relay->err();
    EXPECT_TRUE(X().FindWindows(title).empty()) << "the window did not start hidden";

    StopTray();
    // IconicState: minimized, in the window manager's list, where a person finds it.
    constexpr int kIconic = 3;
    EXPECT_TRUE(PumpUntil([&] {
        for (XWindow w : X().FindManaged(title))
            if (X().WmState(w) == kIconic) return true;
        return false;
    }, 10000)) << "the window stayed hidden without a tray";
    ASSERT_TRUE(relay->WaitUntilCatching(SIGTERM, kExitMs));
    relay->Signal(SIGTERM);
    EXPECT_EQ(relay->Wait(kExitMs), 0) << relay->err();
}

}  // namespace
