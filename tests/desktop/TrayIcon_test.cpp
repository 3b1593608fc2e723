// A person's click on the relay's tray icon, through the panel (tint2) as the
// X server delivers it: the left button brings up a window that started hidden.
// Without a tray the window comes back minimized, and its taskbar button then
// restores it.
#include "Desktop.h"

#include <csignal>
#include <gtest/gtest.h>

namespace {

// ICCCM states of WM_STATE: on the screen, and minimized (in the window
// manager's list, where a person finds it).
constexpr int kNormalState = 1;
constexpr int kIconicState = 3;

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
    EXPECT_TRUE(PumpUntil([&] {
        for (XWindow w : X().FindManaged(title))
            if (X().WmState(w) == kIconicState) return true;
        return false;
    }, 10000)) << "the window stayed hidden without a tray";
    ASSERT_TRUE(relay->WaitUntilCatching(SIGTERM, kExitMs));
    relay->Signal(SIGTERM);
    EXPECT_EQ(relay->Wait(kExitMs), 0) << relay->err();
}

TEST_F(TrayIconTest, AWindowHiddenWhileActiveComesBackMinimizedAndItsTaskbarButtonRestoresIt) {
    TempDir dir;
    const std::string instance = UniqueInstance("task");
    const std::string title = "TCP/IP-RS232C中継機(" + instance + ")";
    auto relay = StartQuillon({instance}, dir.path());
    const std::optional<XWindow> window = WaitForWindow(title);
    ASSERT_TRUE(window) << relay->err();
    ASSERT_TRUE(WaitUntilFramed(*window));
    ASSERT_TRUE(PumpUntil([&] { return X().HasFocus(*window); }, 10000)) << "the window never became the active one";
    // Esc asks the exit question; いいえ, the button after the default はい,
    // hides the window in the tray.
    X().Key("Escape");
    const std::optional<XWindow> box = WaitForExitQuestion();
    ASSERT_TRUE(box) << "no exit question";
    ASSERT_TRUE(PumpUntil([&] { return X().HasFocus(*box); }, 10000));
    X().Key("Tab");
    X().Key("space");
    ASSERT_TRUE(PumpUntil([&] {
        return !X().Viewable(*box) && !X().Viewable(*window) && X().FindManaged(title).empty();
    }, 10000)) << "the window was not hidden";

    StopTray();
    // The window that comes back: the same X window, or a new one of the same title.
    XWindow back = 0;
    ASSERT_TRUE(PumpUntil([&] {
        const std::vector<XWindow> managed = X().FindManaged(title);
        back = managed.empty() ? 0 : managed.front();
        return back && X().WmState(back) == kIconicState;
    }, 10000)) << "the window did not come back minimized";
    // A panel with a taskbar starts (a person starts their panel again): it
    // takes the active window from the window manager, and shows the button.
    ASSERT_NO_FATAL_FAILURE(StartTaskbar());
    ASSERT_TRUE(PumpUntil([&] { return TaskbarShowsATask(); }, kDesktopStartMs)) << "no button on the taskbar";
    // A click on the button of a minimized window restores it. A panel that
    // is slow to take the click on a busy machine gets another one, but only
    // while the window is still minimized (a click on a restored one would
    // minimize it); the fault, a window the panel takes for the active one,
    // is minimized again by every click.
    const QPoint button = FirstTaskButton();
    constexpr int kClicks = 3;
    bool restored = false;
    for (int click = 0; click < kClicks && !restored; ++click) {
        if (X().WmState(back) != kIconicState) break;
        X().Click(button.x(), button.y());
        restored = PumpUntil([&] { return X().WmState(back) == kNormalState && X().Viewable(back); }, 4000);
    }
    if (!restored) restored = PumpUntil([&] { return X().WmState(back) == kNormalState && X().Viewable(back); }, 4000);
    EXPECT_TRUE(restored) << "the clicks on the taskbar button left the window minimized";
    ASSERT_TRUE(relay->WaitUntilCatching(SIGTERM, kExitMs));
    relay->Signal(SIGTERM);
    EXPECT_EQ(relay->Wait(kExitMs), 0) << relay->err();
}

}  // namespace
