// The connect at start of a relay with a window runs once the event loop
// does, after the window was shown, and never once the relay is ending or the
// window is gone.
#include "support/PtyPair.h"
#include "ui/RelayDlgFixture.h"
#include "ui/StartConnect.h"

#include <QObject>
#include <functional>
#include <memory>

namespace {

TEST(StartConnect, RunsAtTheFirstTurnOfTheEventLoopOnlyWhileTheWindowLives) {
    int runs = 0;
    QObject window;
    ConnectOnceStarted(&window, [&] { ++runs; });
    EXPECT_EQ(runs, 0) << "the connect ran before the start had shown the window";
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);

    auto gone = std::make_unique<QObject>();
    ConnectOnceStarted(gone.get(), [&] { ++runs; });
    gone.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1) << "a connect ran for a window that was gone";
}

class ConnectAtStartTest : public RelayDlgTest {
protected:
    std::string Ini() const {
        return "[COM]\r\nPORT=" + m_pty.portPath() + "\r\n[TCPIP]\r\nPORT=" + std::to_string(m_tcp) +
               "\r\n[START]\r\nCONECT=1\r\n";
    }
    PtyPair m_pty{PtyPair::Link::None};
    int m_tcp = FreePort();
};

TEST_F(ConnectAtStartTest, AnExitBeforeTheEventLoopRunsLeavesTheRelayDown) {
    const struct {
        const char* what;
        bool exitFirst;
        std::vector<std::string> lines;  // the history's beginnings, in order
    } cases[] = {
        {"the start alone", false, {"接続 C=", "接続 T="}},
        // A stop signal or the session's end right at start: the はい path
        // runs first and the connect never comes.
        {"an exit first", true, {"切断 C="}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start(Ini());
        // Without a turn of the event loop: whatever the relay was told so far is shown.
        CatchUp();
        EXPECT_TRUE(History().empty()) << "the connect ran inside the initialisation";
        if (c.exitFirst) m_dlg->ExitProgram();
        QCoreApplication::processEvents();
        PumpUntil([&] { return History().size() >= c.lines.size(); });
        Wait(100);
        CatchUp();
        const std::vector<std::string> history = History();
        ASSERT_EQ(history.size(), c.lines.size());
        for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(history[i].rfind(c.lines[i], 0), 0u) << history[i];
        EXPECT_EQ(m_dlg->State().up, !c.exitFirst);
        Stop();
    }
}

}  // namespace
