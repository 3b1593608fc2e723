// The window keeps its size and place from one run to the next: the settings
// hold its outer rectangle (frame included), and a start gives back that same
// rectangle on the screen, with a window manager's frame and without one, and
// saves it as given also when the window manager lags behind.
#include "Desktop.h"
#include "DesktopDialog.h"
#include "platform/Profile.h"

#include "ui/TrayMessage.h"

#include <QAbstractNativeEventFilter>
#include <QRect>
#include <QWindow>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

namespace {

// Start-はい cycles that must leave the saved rectangle as it was.
constexpr int kCycles = 5;
// Time for the window manager to let go of a window that left the screen.
constexpr int kAfterUnmapMs = 200;
// The tray's mouse message for a press of the left button.
constexpr std::intptr_t kTrayLeftButtonDown = 0x201;

// The rectangle "POS" holds.
QRect SavedRect(const std::string& ini) {
    return QRect(ProfileGetInt("POS", "XPOS", -1, ini), ProfileGetInt("POS", "YPOS", -1, ini),
                 ProfileGetInt("POS", "WIDTH", -1, ini), ProfileGetInt("POS", "HEIGHT", -1, ini));
}

std::string Describe(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

// The relay program itself, ended through its close box and the はい answer.
class ProgramPlaceTest : public DesktopTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartWindowManager()); }

    // Starts the relay, waits until its window is framed on the screen (at
    // `expected` when given), ends it through its close box and the はい
    // answer, and returns what it saved. `shown` gets the outer rectangle the
    // screen showed.
    QRect StartAndEnd(const std::optional<QRect>& expected, QRect& shown) {
        auto relay = StartQuillon({m_instance}, m_dir.path());
        const std::optional<XWindow> window = WaitForWindow("TCP/IP-RS232C中継機(" + m_instance + ")");
        EXPECT_TRUE(window) << relay->err();
        if (!window) return {};
        EXPECT_TRUE(WaitUntilFramed(*window));
        // The relay corrects its place once the frame is known.
        if (expected) {
            PumpUntil([&] { return X().OuterRect(*window) == *expected; });
        }
        Pump(kSettleMs);
        shown = X().OuterRect(*window);
        X().Close(*window);
        // はい is the question's default button.
        EXPECT_TRUE(AnswerExitQuestion("Return")) << "no exit question, or no answer to it";
        EXPECT_EQ(relay->Wait(kExitMs), 0) << relay->err();
        return SavedRect(m_ini);
    }

    // Time for a window that is on the screen to take its final place.
    static constexpr int kSettleMs = 150;
    TempDir m_dir;
    std::string m_instance = UniqueInstance("place");
    std::string m_ini = m_dir.file("Marlet" + m_instance + ".ini");
};

TEST_F(ProgramPlaceTest, TheNextStartShowsTheWindowAsItWasSaved) {
    QRect shown;
    // The first start has no settings: the window keeps its template's size.
    const QRect first = StartAndEnd(std::nullopt, shown);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Describe(first), Describe(shown)) << "the save differs from the screen";
    EXPECT_EQ(first.topLeft(), QPoint(0, 0));
    const QRect second = StartAndEnd(first, shown);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Describe(shown), Describe(first)) << "the screen differs from the settings";
    EXPECT_EQ(Describe(second), Describe(first));
}

// The same cycles with the window in the test process, as the program makes
// and shows it, with a window manager and without one (no frame at all).
class PlaceCyclesTest : public DesktopDialogTest, public ::testing::WithParamInterface<bool> {
protected:
    bool WithWindowManager() const { return GetParam(); }

    void SetUp() override {
        if (WithWindowManager()) {
            ASSERT_NO_FATAL_FAILURE(StartWindowManager());
        }
    }

    // One start of instance `m_instance` and its はい; what the screen showed
    // goes to `shown`, what was saved is returned.
    QRect StartAndEnd(const std::optional<QRect>& expected, QRect& shown) {
        CRelayDlg& dlg = StartDialog({}, m_instance);
        EXPECT_TRUE(WaitUntilOnScreen(&dlg, WithWindowManager()));
        if (expected) {
            PumpUntil([&] { return X().OuterRect(WindowOf(&dlg)) == *expected; });
        }
        shown = X().OuterRect(WindowOf(&dlg));
        m_seam.answer = IDYES;
        dlg.OnCancel();
        EXPECT_EQ(m_exitCode, 0);
        return SavedRect(m_start.iniPath);
    }

    std::string m_instance = UniqueInstance("cycle");
};

TEST_P(PlaceCyclesTest, StartAndExitCyclesKeepTheSavedRectangle) {
    QRect shown;
    const QRect first = StartAndEnd(std::nullopt, shown);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Describe(first), Describe(shown)) << "the save differs from the screen";
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const QRect saved = StartAndEnd(first, shown);
        ASSERT_FALSE(HasFailure());
        EXPECT_EQ(Describe(shown), Describe(first)) << "the screen differs from the settings";
        EXPECT_EQ(Describe(saved), Describe(first));
    }
}

INSTANTIATE_TEST_SUITE_P(Desktop, PlaceCyclesTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "WithWindowManager" : "WithoutWindowManager");
});

// Settings that place the window, and the outer rectangle they ask for.
const std::string kPlacedIni = "[POS]\r\nXPOS=120\r\nYPOS=90\r\nWIDTH=520\r\nHEIGHT=470\r\n";
const QRect kPlaced(120, 90, 520, 470);

// The window as the window manager frames it, in the test process.
class FramedWindowTest : public DesktopDialogTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartWindowManager()); }

    // Waits until the window is framed on the screen at kPlaced.
    void ExpectPlaced(CRelayDlg& dlg) {
        ASSERT_TRUE(WaitUntilOnScreen(&dlg, true));
        PumpUntil([&] { return X().OuterRect(WindowOf(&dlg)) == kPlaced; });
        EXPECT_EQ(Describe(X().OuterRect(WindowOf(&dlg))), Describe(kPlaced));
    }
    // Answers はい to the exit question and returns the rectangle saved.
    QRect ExitAndReadSaved(CRelayDlg& dlg) {
        m_seam.answer = IDYES;
        dlg.OnCancel();
        EXPECT_EQ(m_exitCode, 0);
        return SavedRect(m_start.iniPath);
    }
};

TEST_F(FramedWindowTest, AWindowOffTheScreenSavesTheRectangleItHadThere) {
    // The window manager takes the frame of a hidden window away and moves
    // the window to where the frame was; a minimized one keeps its frame.
    const struct {
        const char* how;
        std::function<void(CRelayDlg&)> takeAway;
    } cases[] = {
        {"hidden in the tray (いいえ)", [this](CRelayDlg& dlg) {
             m_seam.answer = IDNO;
             dlg.OnCancel();
         }},
        {"minimized", [](CRelayDlg& dlg) { dlg.showMinimized(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        CRelayDlg& dlg = StartDialog(kPlacedIni);
        ASSERT_NO_FATAL_FAILURE(ExpectPlaced(dlg));
        const XWindow window = WindowOf(&dlg);
        c.takeAway(dlg);
        ASSERT_TRUE(PumpUntil([&] { return !X().Viewable(window); }));
        Pump(kAfterUnmapMs);
        EXPECT_EQ(Describe(ExitAndReadSaved(dlg)), Describe(kPlaced));
    }
}

TEST_F(FramedWindowTest, AWindowShownAgainComesBackToItsPlace) {
    CRelayDlg& dlg = StartDialog(kPlacedIni);
    ASSERT_NO_FATAL_FAILURE(ExpectPlaced(dlg));
    for (int round = 0; round < 2; ++round) {
        m_seam.answer = IDNO;
        dlg.OnCancel();
        ASSERT_TRUE(PumpUntil([&] { return !X().Viewable(WindowOf(&dlg)); }));
        Pump(kAfterUnmapMs);
        dlg.PostMessage(WM_TRAY_NOTIFY, 1, kTrayLeftButtonDown);
        ASSERT_NO_FATAL_FAILURE(ExpectPlaced(dlg));
    }
    EXPECT_EQ(Describe(ExitAndReadSaved(dlg)), Describe(kPlaced));
}

class StartHiddenTest : public FramedWindowTest {
protected:
    const std::string m_ini = kPlacedIni + "[START]\r\nICON=1\r\n";
};

TEST_F(StartHiddenTest, TheTrayIconShowsTheWindowInItsPlace) {
    ASSERT_NO_FATAL_FAILURE(StartTray());
    CRelayDlg& dlg = StartDialog(m_ini);
    ASSERT_TRUE(PumpUntil([&] { return !X().TrayIcons().empty(); })) << "no icon in the tray";
    EXPECT_FALSE(dlg.isVisible());
    // What a click on the icon makes of it.
    emit dlg.Tray()->activated(QSystemTrayIcon::Trigger);
    ASSERT_NO_FATAL_FAILURE(ExpectPlaced(dlg));
    EXPECT_EQ(Describe(ExitAndReadSaved(dlg)), Describe(kPlaced));
}

TEST_F(StartHiddenTest, AWindowNeverShownSavesTheRectangleItWasGiven) {
    CRelayDlg& dlg = StartDialog(m_ini);
    Pump(kAfterUnmapMs);
    ASSERT_FALSE(dlg.isVisible());
    // The way out without the window: a stop signal's はい.
    dlg.ExitProgram();
    EXPECT_EQ(Describe(SavedRect(m_start.iniPath)), Describe(kPlaced));
}

// Counts the ConfigureNotify events a window manager sent (not the X server's
// own) that reach this process about one window.
class ManagerNotices : public QAbstractNativeEventFilter {
public:
    explicit ManagerNotices(XWindow window) : m_window(window) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~ManagerNotices() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    int count = 0;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        // The event's code, with the bit of a sent event, and the window it is about.
        constexpr std::uint8_t kSentConfigureNotify = 22 | 0x80;
        constexpr std::size_t kWindowOffset = 8;
        const auto* bytes = static_cast<const std::uint8_t*>(message);
        std::uint32_t about = 0;
        std::memcpy(&about, bytes + kWindowOffset, sizeof about);
        if (bytes[0] == kSentConfigureNotify && about == m_window) ++count;
        return false;
    }

private:
    XWindow m_window;
};

// Starts under a window manager that lags behind: it frames the window at
// once but holds every request of the window to move, resize or restack.
class SlowWindowManagerTest : public DesktopDialogTest {
protected:
    void SetUp() override {
        m_wm = std::make_unique<HeldWindowManager>(TestDisplay());
        ASSERT_TRUE(m_wm->ok()) << "another window manager runs on the test's screen";
    }
    void TearDown() override {
        DesktopDialogTest::TearDown();
        m_wm.reset();
    }
    // PumpUntil with the window manager at work.
    template <class Pred>
    bool PollUntil(Pred done, int ms = 10000) {
        return PumpUntil([&] {
            m_wm->Poll();
            return done();
        }, ms);
    }

    // Starts from the tray icon, each from what the one before saved.
    static constexpr int kStarts = 3;
    std::unique_ptr<HeldWindowManager> m_wm;
};

TEST_F(SlowWindowManagerTest, StartsFromTheTrayIconKeepTheSavedRectangleWhileTheWindowManagerLagsBehind) {
    const std::string instance = UniqueInstance("slow");
    std::vector<std::string> saved;
    for (int start = 1; start <= kStarts; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        CRelayDlg& dlg = StartDialog(start == 1 ? kPlacedIni + "[START]\r\nICON=1\r\n" : std::string(), instance);
        // A click on the tray icon shows the window and raises it.
        emit dlg.Tray()->activated(QSystemTrayIcon::Trigger);
        ASSERT_TRUE(PollUntil([&] {
            return dlg.windowHandle() && dlg.windowHandle()->isExposed() && m_wm->HeldMovesOrResizes() > 0;
        })) << "the window asked for no other place in its frame";
        // The window manager comes to the raise first: it answers with the
        // window's rectangle as it still is. The relay ends before the manager
        // comes to the rest.
        ManagerNotices notices(WindowOf(&dlg));
        m_wm->CarryOutRestacks();
        ASSERT_TRUE(PollUntil([&] { return notices.count > 0; })) << "the raise was not answered";
        QCoreApplication::processEvents();
        m_seam.answer = IDYES;
        dlg.OnCancel();
        ASSERT_EQ(m_exitCode, 0);
        saved.push_back(Describe(SavedRect(m_start.iniPath)));
    }
    EXPECT_EQ(saved, std::vector<std::string>(kStarts, Describe(kPlaced)));
}

}  // namespace
