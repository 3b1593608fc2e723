// What the window shows of the relay's connect life cycle: which controls are
// enabled in each state, the settings lock, a client connect that waits, and
// the relay going on while the window's thread is busy.
#include "support/FullListener.h"
#include "support/PtyPair.h"
#include "support/TcpPeer.h"
#include "ui/RelayDlgFixture.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <functional>
#include <map>
#include <set>

namespace {

// Counts the paint events `widget` gets while the window waits for a client connect.
class PaintsWhileWaiting : public QObject {
public:
    PaintsWhileWaiting(QWidget* widget, const CRelayDlg& dlg) : m_dlg(dlg) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && m_dlg.ConnectWaiting()) ++count;
        return false;
    }

private:
    const CRelayDlg& m_dlg;
};

std::string Padded(const std::string& s, std::size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// The controls whose state follows the relay's.
constexpr int kLifeCycleControls[] = {IDC_CONNECT, IDC_DISCONNECT, IDC_PORTNAME, IDC_BAUDRATE, IDC_BYTESIZE,
                                      IDC_PARITY,  IDC_STOPBIT,    IDC_XONOFF,   IDC_PARITYCHAR, IDC_SERVER,
                                      IDC_CLIENT,  IDC_TCPPORT,    IDC_IPADDR};
constexpr int kSerialControls[] = {IDC_PORTNAME, IDC_BAUDRATE, IDC_BYTESIZE, IDC_PARITY, IDC_STOPBIT, IDC_XONOFF, IDC_PARITYCHAR};

class WindowConnectTest : public RelayDlgTest {
protected:
    static std::string Ini(const std::string& port, int tcp, const std::string& extra = {}) {
        return "[COM]\r\nPORT=" + port + "\r\n[TCPIP]\r\nPORT=" + std::to_string(tcp) + "\r\n" + extra;
    }
    void Connect() { QTest::mouseClick(Button(IDC_CONNECT), Qt::LeftButton); }
    void Disconnect() { QTest::mouseClick(Button(IDC_DISCONNECT), Qt::LeftButton); }
    // Waits until the life-cycle controls enabled are `on`.
    bool EnabledBecome(const std::set<int>& on) {
        return PumpUntil([&] { return EnabledNow() == on; });
    }
    // The life-cycle controls that are enabled now.
    std::set<int> EnabledNow() {
        std::set<int> on;
        for (int id : kLifeCycleControls)
            if (Enabled(id)) on.insert(id);
        return on;
    }
    // The enabled set of a relay that is down: the address only in client mode.
    static std::set<int> Down(bool client) {
        std::set<int> on(std::begin(kSerialControls), std::end(kSerialControls));
        on.insert({IDC_CONNECT, IDC_SERVER, IDC_CLIENT, IDC_TCPPORT});
        if (client) on.insert(IDC_IPADDR);
        return on;
    }
    PtyPair m_pty{PtyPair::Link::None};
};

TEST_F(WindowConnectTest, ControlsFollowTheRelaysState) {
    const std::set<int> up = {IDC_DISCONNECT};
    const int tcp = FreePort();
    Start(Ini(m_pty.portPath(), tcp));
    EXPECT_EQ(EnabledNow(), Down(false)) << "at start";
    Connect();
    EXPECT_TRUE(EnabledBecome(up)) << "up as a server";
    Disconnect();
    EXPECT_TRUE(EnabledBecome(Down(false))) << "after the disconnect";

    Start(Ini("quillon-missing", tcp));
    Connect();
    ASSERT_TRUE(WaitForLine("*ER* C="));
    EXPECT_TRUE(EnabledBecome(Down(false))) << "a port that does not open changes nothing";

    TcpPeer server;
    const int serverPort = server.Listen();
    Start(Ini(m_pty.portPath(), serverPort, "SRV_CLI=CLI\r\nIP=127.0.0.1\r\n"));
    EXPECT_EQ(EnabledNow(), Down(true)) << "client mode at start";
    Connect();
    EXPECT_TRUE(EnabledBecome(up)) << "up as a client";
    TcpPeer first = AcceptPumping(server);
    ASSERT_GE(first.fd(), 0);
    first.Close();
    TcpPeer second = AcceptPumping(server);
    ASSERT_GE(second.fd(), 0);
    ASSERT_TRUE(WaitForLine("切断 T="));
    EXPECT_TRUE(EnabledBecome(up)) << "reconnected after the server closed";
    server.Close();
    second.Close();
    ASSERT_TRUE(WaitForLine("*ER* T="));
    EXPECT_TRUE(EnabledBecome(Down(true))) << "the reconnect failed";

    Button(IDC_SERVER)->click();
    EXPECT_FALSE(Enabled(IDC_IPADDR));
    EXPECT_EQ(Edit(IDC_IPADDR)->text(), "");
    Button(IDC_CLIENT)->click();
    EXPECT_TRUE(Enabled(IDC_IPADDR));
    EXPECT_EQ(Edit(IDC_IPADDR)->text(), "127.0.0.1");
}

TEST_F(WindowConnectTest, SettingsLockWithAndWithoutAutomaticConnect) {
    const int tcp = FreePort();
    Start(Ini(m_pty.portPath(), tcp, "[START]\r\nCONECT=1\r\n[SETTING]\r\nDISABLE=1\r\n"));
    // With a window the connect at start runs once the event loop does.
    EXPECT_TRUE(PumpUntil([&] { return m_dlg->State().up; }));
    TcpPeer client;
    EXPECT_TRUE(client.Connect(tcp));
    EXPECT_TRUE(PumpUntil([&] { return m_dlg->State().links == 1; }));
    for (QWidget* w : m_dlg->Template().Children()) {
        const int id = w->property("dlgId").toInt();
        const bool kept = id == IDC_LOGLIST || id == IDC_LOG_SAVE || id == IDC_LOG_CLEAR;
        EXPECT_EQ(w->isEnabled(), kept) << id;
    }
    Start(Ini(m_pty.portPath(), tcp, "[SETTING]\r\nDISABLE=1\r\n"));
    Wait(200);
    EXPECT_FALSE(m_dlg->State().serialOpen);
    EXPECT_TRUE(History().empty());
    EXPECT_FALSE(Enabled(IDC_CONNECT));
    EXPECT_TRUE(Enabled(IDC_LOG_SAVE));
    // Written back as it was read.
    m_seam.answer = IDYES;
    m_dlg->OnCancel();
    EXPECT_NE(RelayDlgTest::Ini().find("DISABLE=1"), std::string::npos);
}

TEST_F(WindowConnectTest, TheLockYieldsOnlyToWhatTheRelaysStepsSet) {
    // Locked and up as a client: when the server closes and the reconnect
    // fails, the serial side's close enables its controls and 接続, the lost
    // connection the network's; everything else stays locked.
    TcpPeer server;
    const int tcp = server.Listen();
    Start(Ini(m_pty.portPath(), tcp, "SRV_CLI=CLI\r\nIP=127.0.0.1\r\n[START]\r\nCONECT=1\r\n[SETTING]\r\nDISABLE=1\r\n"));
    TcpPeer first = AcceptPumping(server);
    ASSERT_GE(first.fd(), 0);
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->State().up; }));
    EXPECT_TRUE(EnabledBecome({}));
    server.Close();
    first.Close();
    ASSERT_TRUE(WaitForLine("*ER* T="));
    EXPECT_TRUE(EnabledBecome(Down(true)));
    for (int id : {IDC_DTR, IDC_RTS, IDC_HEXDISP, IDC_AUTO_CONNECT}) EXPECT_FALSE(Enabled(id)) << id;
}

TEST_F(WindowConnectTest, ClientConnectThatHangsKeepsTheWindowAliveWithEveryControlDisabled) {
    FullListener server;
    ASSERT_TRUE(server.Full()) << "the listener's backlog did not fill";
    m_start.connectTimeout = std::chrono::seconds(2);
    Start(Ini(m_pty.portPath(), server.Port(), "SRV_CLI=CLI\r\nIP=127.0.0.1\r\n"));
    m_dlg->show();
    QCoreApplication::processEvents();
    PaintsWhileWaiting paints(m_dlg->m_listLog->viewport(), *m_dlg);
    Connect();
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->ConnectWaiting(); })) << "no connect wait";

    // While the connect waits: look at the window, click it, and let the device send.
    const std::string portLine = "(" + Padded(m_pty.portPath(), 5) + ")";
    EXPECT_EQ(ListLines(), std::vector<std::string>{"接続 C=" + std::string(kBlank15) + portLine});
    std::set<int> enabled = EnabledNow();
    for (int id : {IDC_LOG_CLEAR, IDC_HEXDISP, IDC_DTR})
        if (Enabled(id)) enabled.insert(id);
    EXPECT_EQ(enabled, std::set<int>{}) << "controls looked usable during the wait";
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    QTest::mouseClick(Button(IDC_LOG_CLEAR), Qt::LeftButton);
    QTest::keyClick(Button(IDC_HEXDISP), Qt::Key_Space);
    m_dlg->m_listLog->viewport()->update();
    ASSERT_TRUE(m_pty.Write("abc"));
    // The relay goes on during the wait: the device's bytes are read and shown now.
    EXPECT_TRUE(WaitForLine("->受 C="));
    EXPECT_TRUE(m_dlg->ConnectWaiting());
    EXPECT_GT(paints.count, 0) << "the log list was not drawn while the connect waited";

    ASSERT_TRUE(PumpUntil([&] { return !m_dlg->ConnectWaiting(); }, 10000)) << "the connect did not end at its bound";
    ASSERT_TRUE(WaitForLine("切断 C="));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the busy cursor stayed";
    const std::string tcp = Padded(std::to_string(server.Port()), 5);
    EXPECT_EQ(History(), (std::vector<std::string>{
                             "接続 C=" + std::string(kBlank15) + portLine,
                             "->受 C=" + std::string(kBlank15) + portLine + "abc",
                             "*ER* T=127.0.0.1      (" + tcp + ")Connection timed out",
                             "切断 C=" + std::string(kBlank15) + portLine,
                         }));
    // The click and the key press came to nothing, then or afterwards.
    EXPECT_EQ(ListLines().size(), 4u);
    EXPECT_FALSE(Button(IDC_HEXDISP)->isChecked());
    EXPECT_TRUE(EnabledBecome(Down(true)));
}

TEST_F(WindowConnectTest, TheCloseBoxOrEscDuringAConnectWaitCancelsItThenAsks) {
    FullListener server;
    ASSERT_TRUE(server.Full()) << "the listener's backlog did not fill";
    m_start.connectTimeout = std::chrono::seconds(20);
    const struct {
        const char* how;
        std::function<void(CRelayDlg&)> request;
    } cases[] = {
        {"the close box", [](CRelayDlg& dlg) { dlg.close(); }},
        {"Esc", [](CRelayDlg& dlg) { QTest::keyClick(&dlg, Qt::Key_Escape); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        m_seam.questions = 0;
        Start(Ini(m_pty.portPath(), server.Port(), "SRV_CLI=CLI\r\nIP=127.0.0.1\r\n"));
        m_dlg->show();
        QCoreApplication::processEvents();
        m_seam.answer = IDCANCEL;
        Connect();
        ASSERT_TRUE(PumpUntil([&] { return m_dlg->ConnectWaiting(); })) << "no connect wait";
        QElapsedTimer t;
        t.start();
        c.request(*m_dlg);
        EXPECT_EQ(m_seam.questions, 0) << "asked while the connect still waited";
        ASSERT_TRUE(PumpUntil([&] { return !m_dlg->ConnectWaiting(); }, 10000)) << "the connect sat out its bound";
        EXPECT_LT(t.elapsed(), 10000);
        const std::string tcp = Padded(std::to_string(server.Port()), 5);
        EXPECT_TRUE(WaitForLine("切断 C="));
        EXPECT_EQ(HistoryStartingWith("*ER* T="),
                  std::vector<std::string>{"*ER* T=127.0.0.1      (" + tcp + ")Operation canceled"});
        EXPECT_TRUE(PumpUntil([&] { return m_seam.questions == 1; })) << "the exit question did not follow";
        EXPECT_TRUE(m_dlg->isVisible());
        EXPECT_TRUE(EnabledBecome(Down(true)));
    }
}

TEST_F(WindowConnectTest, AStopDuringAConnectWaitGivesItUpSavesAndEnds) {
    // A stop signal or the session's end while a client connect waits: the
    // はい path at once, without the question.
    FullListener server;
    ASSERT_TRUE(server.Full()) << "the listener's backlog did not fill";
    m_start.connectTimeout = std::chrono::seconds(20);
    Start(Ini(m_pty.portPath(), server.Port(), "SRV_CLI=CLI\r\nIP=127.0.0.1\r\n"));
    Connect();
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->ConnectWaiting(); })) << "no connect wait";
    QElapsedTimer t;
    t.start();
    m_dlg->ExitProgram();
    EXPECT_LT(t.elapsed(), 10000) << "the stop sat out the connect's bound";
    EXPECT_EQ(m_exitCode, 0);
    EXPECT_EQ(m_seam.questions, 0);
    EXPECT_FALSE(m_dlg->ConnectWaiting());
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "the busy cursor stayed";
    const std::string tcp = Padded(std::to_string(server.Port()), 5);
    EXPECT_EQ(HistoryStartingWith("*ER* T="),
              std::vector<std::string>{"*ER* T=127.0.0.1      (" + tcp + ")Operation canceled"});
    EXPECT_EQ(ListLines().back().substr(0, 9), "切断 C=");
    EXPECT_NE(RelayDlgTest::Ini().find("SRV_CLI=CLI"), std::string::npos);
}

TEST_F(WindowConnectTest, TheRelayCarriesBytesWhileTheWindowsThreadIsBusy) {
    // The window's thread does not turn its event loop here (as in a long
    // paint, or a window that cannot keep up): the relay goes on without it.
    const int tcp = FreePort();
    Start(Ini(m_pty.portPath(), tcp));
    Connect();
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->State().up; }));
    TcpPeer client;
    ASSERT_TRUE(client.Connect(tcp));
    ASSERT_TRUE(PumpUntil([&] { return m_dlg->State().links == 1; }));

    ASSERT_TRUE(client.SendAll("ping"));
    EXPECT_EQ(m_pty.Read(4), "ping");
    ASSERT_TRUE(m_pty.Write("pong"));
    EXPECT_EQ(client.Receive(4, 5000), "pong");

    // What happened meanwhile shows once the thread turns again, in its order.
    ASSERT_TRUE(WaitForLine("送-> T="));
    const std::vector<std::string> lines = History();
    auto first = [&](const std::string& tag) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(tag, 0) == 0; }) -
               lines.begin();
    };
    EXPECT_LT(first("->受 T="), first("送-> C="));
    EXPECT_LT(first("送-> C="), first("->受 C="));
    EXPECT_LT(first("->受 C="), first("送-> T="));
}

}  // namespace
