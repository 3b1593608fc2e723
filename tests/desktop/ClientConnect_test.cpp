// A client connect to a server that does not answer, on the real desktop: the
// window stays on the screen and draws itself while the connect waits (its
// lines so far, 接続 disabled, an uncovered area drawn again), a person's clicks
// meanwhile come to nothing, neither then nor afterwards, and the connect at
// start waits with the window already shown; Esc and the close box give the
// connect up, and the exit question follows.
#include "Desktop.h"
#include "DesktopDialog.h"
#include "support/FullListener.h"
#include "support/PtyPair.h"
#include "ui/DialogTemplate.h"
#include "ui/MyListBox.h"
#include "ui/Resource.h"

#include <QAbstractButton>
#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <vector>

namespace {

// Bound of the connects here: far more than the steps a test takes while one
// waits (the test then gives the connect up).
constexpr std::chrono::milliseconds kConnectBound{15000};
// The relay program's own bound of a client connect (it cannot be shortened).
constexpr int kProgramConnectMs = 20000;
// Longest time for the relay program's window to come up.
constexpr int kWindowMs = 10000;
// Pause between two steps taken while a connect waits.
constexpr int kStepMs = 20;
// Time for clicks that were dropped to show that they stay dropped.
constexpr int kAfterWaitMs = 500;
// Turns of a connect's wait after a person's last input reached this process.
constexpr int kSettleTurns = 5;
// The colour of a window laid over the relay's (0xRRGGBB).
constexpr unsigned long kCoverRgb = 0xff00ff;

constexpr char kBlank15[] = "               ";

// Steps a test takes while the window waits for a client connect: a timer of
// the window's event loop runs them in order, each until it returns true, and
// once the last is done the connect is given up (`end`).
class WhileTheConnectWaits {
public:
    WhileTheConnectWaits(std::function<bool()> waiting, std::function<void()> end,
                         std::vector<std::function<bool()>> steps)
        : m_waiting(std::move(waiting)), m_end(std::move(end)), m_steps(std::move(steps)) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Tick(); });
        m_timer.start(kStepMs);
    }
    // Every step was done while the connect waited.
    bool Done() const { return m_next == m_steps.size(); }
    // The number of steps done.
    std::size_t Reached() const { return m_next; }
    // A wait was seen and has ended.
    bool Over() const { return m_sawWait && !m_waiting(); }

private:
    void Tick() {
        if (!m_waiting() || Done()) return;
        m_sawWait = true;
        if (m_steps[m_next]()) ++m_next;
        if (Done()) m_end();
    }

    std::function<bool()> m_waiting;
    std::function<void()> m_end;
    std::vector<std::function<bool()>> m_steps;
    std::size_t m_next = 0;
    bool m_sawWait = false;
    QTimer m_timer;
};

// Counts the releases of pointer buttons and keys that reach this process
// from the X server while a client connect waits (`counting`): proof that a
// person's click or key came during the wait, whatever the window then makes
// of it.
class ReleasesDuringWait : public QAbstractNativeEventFilter {
public:
    ReleasesDuringWait() { QCoreApplication::instance()->installNativeEventFilter(this); }
    ~ReleasesDuringWait() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    int count = 0;
    std::function<bool()> counting;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t" || !counting || !counting()) return false;
        // Core KeyRelease and ButtonRelease events, or XInput 2's
        // XI_ButtonRelease inside a GenericEvent (its type at byte 8).
        constexpr std::uint8_t kKeyRelease = 3, kButtonRelease = 5, kGenericEvent = 35;
        const auto* bytes = static_cast<const std::uint8_t*>(message);
        const std::uint8_t kind = bytes[0] & 0x7f;
        std::uint16_t xiType = 0;
        if (kind == kGenericEvent) std::memcpy(&xiType, bytes + 8, sizeof xiType);
        if (kind == kKeyRelease || kind == kButtonRelease || (kind == kGenericEvent && xiType == kButtonRelease)) ++count;
        return false;
    }
};

// The part of `picture` (a window's pixels) where `child` of `window` lies.
QImage AreaOf(const QImage& picture, QWidget* window, QWidget* child) {
    return picture.copy(QRect(child->mapTo(window, QPoint(0, 0)), child->size()));
}

class ClientConnectTest : public DesktopDialogTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_server.Full()) << "the listener's backlog did not fill";
        ASSERT_NO_FATAL_FAILURE(StartWindowManager());
        m_start.connectTimeout = kConnectBound;
        m_releases.counting = [this] { return Waiting(); };
    }

    // The window waits for a client connect.
    bool Waiting() const { return m_dlg && m_dlg->ConnectWaiting(); }
    // Steps taken while the connect waits; the connect is given up after the last.
    std::unique_ptr<WhileTheConnectWaits> WhileWaiting(std::vector<std::function<bool()>> steps) {
        return std::make_unique<WhileTheConnectWaits>([this] { return Waiting(); },
                                                      [this] {
                                                          m_host->Post([](RelayRun& run) { run.Core().Disconnect(); });
                                                      },
                                                      std::move(steps));
    }

    // Settings of a client of the full listener, plus `extra` lines.
    std::string ClientIni(const std::string& extra = {}) {
        return "[COM]\r\nPORT=" + m_pty.portPath() + "\r\n[TCPIP]\r\nPORT=" + std::to_string(m_server.Port()) +
               "\r\nSRV_CLI=CLI\r\nIP=127.0.0.1\r\n" + extra;
    }
    QWidget* Item(int id) { return m_dlg->Template().Item(id); }
    std::vector<std::string> ListLines() {
        std::vector<std::string> lines;
        for (int i = 0; i < m_dlg->m_listLog->GetCount(); ++i)
            lines.push_back(m_dlg->m_listLog->DisplayText(i).toStdString());
        return lines;
    }
    // Whether the X server shows `child` of the window as the widget looks now.
    bool ScreenShows(QWidget* child) {
        const QImage drawn = child->grab().toImage().convertToFormat(QImage::Format_RGB32);
        return AreaOf(Picture(WindowOf(m_dlg.get())), m_dlg.get(), child).convertToFormat(QImage::Format_RGB32) == drawn;
    }
    // A real click on the middle of `child` of the window.
    void ClickOn(QWidget* child) {
        const QPoint at = X().ClientRect(WindowOf(m_dlg.get())).topLeft() +
                          child->mapTo(m_dlg.get(), child->rect().center());
        X().Click(at.x(), at.y());
    }
    // Steps of a person who, while the connect waits, clicks 接続, LOGクリア
    // and HEX表示 and presses the space bar on 自動的にLOG保存; each waits until
    // its input has reached this process, the last a few turns more so that
    // the window has had it.
    std::vector<std::function<bool()>> PersonActs() {
        std::vector<std::function<bool()>> steps{[this] {
            if (!X().HasFocus(WindowOf(m_dlg.get()))) return false;
            Item(IDC_AUTO_LOGSAVE)->setFocus();
            return true;
        }};
        const std::function<void()> inputs[] = {
            [this] { ClickOn(Item(IDC_CONNECT)); },
            [this] { ClickOn(Item(IDC_LOG_CLEAR)); },
            [this] { ClickOn(Item(IDC_HEXDISP)); },
            [this] { X().Key("space"); },
        };
        for (const std::function<void()>& input : inputs) {
            steps.push_back([this, input] {
                m_releasesBefore = m_releases.count;
                input();
                return true;
            });
            steps.push_back([this] { return m_releases.count > m_releasesBefore; });
        }
        steps.push_back([this] { return ++m_turnsAfterInput > kSettleTurns; });
        return steps;
    }
    // What the person's input would have changed, had it not been dropped.
    void ExpectNothingActedOn() {
        Pump(kAfterWaitMs);
        EXPECT_EQ(ListLines(), ConnectLines());
        EXPECT_FALSE(m_dlg->Template().Button(IDC_HEXDISP)->isChecked());
        EXPECT_FALSE(m_dlg->Template().Button(IDC_AUTO_LOGSAVE)->isChecked());
        EXPECT_TRUE(Item(IDC_CONNECT)->isEnabled());
    }
    // The root rectangle of `child` of the window.
    QRect RootRect(QWidget* child) {
        return QRect(X().ClientRect(WindowOf(m_dlg.get())).topLeft() + child->mapTo(m_dlg.get(), QPoint(0, 0)),
                     child->size());
    }
    // The lines of a connect that was given up, in the log's order.
    std::vector<std::string> ConnectLines() {
        const std::string port = "(" + m_pty.portPath() + ")";
        return {"接続 C=" + std::string(kBlank15) + port,
                "*ER* T=127.0.0.1      (" + std::to_string(m_server.Port()) + ")Operation canceled",
                "切断 C=" + std::string(kBlank15) + port};
    }

    FullListener m_server;
    PtyPair m_pty{PtyPair::Link::None};
    ReleasesDuringWait m_releases;
    int m_releasesBefore = 0;
    int m_turnsAfterInput = 0;
};

TEST_F(ClientConnectTest, TheWindowDrawsItselfAndDropsInputWhileTheConnectWaits) {
    CRelayDlg& dlg = StartDialog(ClientIni());
    ASSERT_TRUE(WaitUntilOnScreen(&dlg, true));
    QWidget* list = dlg.m_listLog;
    QWidget* connect = Item(IDC_CONNECT);
    ASSERT_TRUE(PumpUntil([&] { return ScreenShows(list) && ScreenShows(connect); })) << "the window never showed whole";
    const QImage emptyList = AreaOf(Picture(WindowOf(&dlg)), &dlg, list);

    struct {
        std::vector<std::string> lines;
        bool connectEnabled = true;
        bool coverSeen = false;
    } during;
    XWindow cover = 0;
    std::vector<std::function<bool()>> steps{
        // The line of the serial side and 接続 disabled, as the screen shows them.
        [&] {
            during.lines = ListLines();
            during.connectEnabled = connect->isEnabled();
            return !during.lines.empty() && ScreenShows(list) && ScreenShows(connect) &&
                   AreaOf(Picture(WindowOf(&dlg)), &dlg, list) != emptyList;
        },
        // Another window over the list, then gone: the list draws that area again.
        [&] {
            cover = X().Cover(RootRect(list), kCoverRgb);
            return true;
        },
        [&] {
            const QImage area = AreaOf(Picture(WindowOf(&dlg)), &dlg, list);
            during.coverSeen = area.pixel(area.rect().center()) == (0xff000000 | kCoverRgb);
            X().Destroy(cover);
            return true;
        },
        [&] { return ScreenShows(list); },
    };
    for (auto& step : PersonActs()) steps.push_back(std::move(step));
    const auto running = WhileWaiting(std::move(steps));
    ClickOn(connect);
    ASSERT_TRUE(PumpUntil([&] { return running->Over(); }, kConnectBound.count() * 2)) << "no end of the connect";

    EXPECT_TRUE(running->Done()) << "steps done while the connect waited: " << running->Reached();
    EXPECT_EQ(during.lines, std::vector<std::string>{ConnectLines()[0]});
    EXPECT_FALSE(during.connectEnabled);
    EXPECT_TRUE(during.coverSeen) << "the other window did not lie over the list";
    ExpectNothingActedOn();
    EXPECT_TRUE(PumpUntil([&] { return ScreenShows(list) && ScreenShows(connect); }));
}

TEST_F(ClientConnectTest, TheConnectAtStartWaitsWithTheWindowShown) {
    struct {
        bool onScreen = false;
        bool connectEnabled = true;
        std::vector<std::string> lines;
    } during;
    std::vector<std::function<bool()>> steps{[&] {
        during.connectEnabled = Item(IDC_CONNECT)->isEnabled();
        during.lines = ListLines();
        const XWindow window = WindowOf(m_dlg.get());
        during.onScreen = X().Viewable(window) && X().Framed(window) && m_dlg->windowHandle()->isExposed();
        return during.onScreen && ScreenShows(m_dlg->m_listLog) && ScreenShows(Item(IDC_CONNECT));
    }};
    // Nothing holds the pointer here (the connect did not come from a click):
    // a click goes to the control under it unless the wait drops it.
    for (auto& step : PersonActs()) steps.push_back(std::move(step));
    const auto running = WhileWaiting(std::move(steps));
    StartDialog(ClientIni("[START]\r\nCONECT=1\r\n"));
    ASSERT_TRUE(PumpUntil([&] { return running->Over(); }, kConnectBound.count() * 2)) << "no end of the connect";

    EXPECT_TRUE(running->Done()) << "steps done while the connect waited: " << running->Reached();
    EXPECT_TRUE(during.onScreen) << "the window was not on the screen while the connect waited";
    EXPECT_FALSE(during.connectEnabled);
    EXPECT_EQ(during.lines, std::vector<std::string>{ConnectLines()[0]});
    ExpectNothingActedOn();
}

TEST_F(ClientConnectTest, EscOrTheCloseBoxGivesTheConnectUpAndTheExitQuestionFollows) {
    // Esc closes the window as its close box does, also while a connect waits.
    const struct {
        const char* how;
        std::function<void(XWindow)> request;
    } cases[] = {
        {"Esc", [this](XWindow) { X().Key("Escape"); }},
        {"the close box", [this](XWindow window) { X().Close(window); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        CRelayDlg& dlg = StartDialog(ClientIni());
        ASSERT_TRUE(WaitUntilOnScreen(&dlg, true));
        m_seam.questions = 0;
        m_seam.answer = IDCANCEL;
        int questionsDuring = -1;
        QTimer probe;
        QObject::connect(&probe, &QTimer::timeout, [&] {
            if (questionsDuring >= 0 || !Waiting() || !X().HasFocus(WindowOf(&dlg))) return;
            questionsDuring = m_seam.questions;
            c.request(WindowOf(&dlg));
        });
        probe.start(kStepMs);
        ClickOn(Item(IDC_CONNECT));
        // Given up, the connect ends at once; sat out, it ends at its bound.
        ASSERT_TRUE(PumpUntil([&] { return ListLines().size() == 3 && !Waiting(); }, kConnectBound.count() * 2))
            << "no end of the connect";
        probe.stop();
        EXPECT_EQ(questionsDuring, 0);
        EXPECT_EQ(ListLines(), ConnectLines());
        EXPECT_TRUE(PumpUntil([&] { return m_seam.questions == 1; })) << "the exit question did not follow";
        EXPECT_TRUE(dlg.isVisible());
    }
}

// Whether process `pid` has a TCP connect to `port` under way (a socket of
// its own in SYN_SENT toward that port).
bool ConnectsTo(long pid, int port) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> sockets;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
        if (target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
    }
    constexpr char kSynSent[] = "02";
    std::ifstream table(proc + "/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = remote.find(':');
        if (colon == std::string::npos || state != kSynSent || !sockets.count(inode)) continue;
        if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port) return true;
    }
    return false;
}

// The number of colours in `picture`, counted on every other pixel.
std::size_t DistinctColours(const QImage& picture) {
    std::set<QRgb> colours;
    for (int y = 0; y < picture.height(); y += 2)
        for (int x = 0; x < picture.width(); x += 2) colours.insert(picture.pixel(x, y));
    return colours.size();
}

class ProgramStartTest : public DesktopTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartWindowManager()); }
};

TEST_F(ProgramStartTest, TheWindowComesUpWhileTheConnectAtStartWaits) {
    FullListener server;
    ASSERT_TRUE(server.Full()) << "the listener's backlog did not fill";
    PtyPair pty{PtyPair::Link::None};
    TempDir dir;
    const std::string instance = UniqueInstance("start");
    WriteFileBytes(dir.file("Marlet" + instance + ".ini"),
                   "[COM]\r\nPORT=" + pty.portPath() + "\r\n[TCPIP]\r\nPORT=" + std::to_string(server.Port()) +
                       "\r\nSRV_CLI=CLI\r\nIP=127.0.0.1\r\n[START]\r\nCONECT=1\r\n");
    QElapsedTimer started;
    started.start();
    auto relay = StartQuillon({instance}, dir.path());
    const std::optional<XWindow> window = WaitForWindow("TCP/IP-RS232C中継機(" + instance + ")", kWindowMs);
    ASSERT_TRUE(window) << "no window while the connect at start waits: " << relay->err();
    ASSERT_TRUE(WaitUntilFramed(*window, kWindowMs));
    // Its controls are drawn: a window not drawn yet has one colour at most.
    EXPECT_TRUE(PumpUntil([&] { return DistinctColours(Picture(*window)) > 2; }, kWindowMs)) << "the window is blank";
    // The connect still waits for its server: the window did not wait for it.
    EXPECT_TRUE(ConnectsTo(X().Pid(*window), server.Port())) << "no connect under way once the window showed";
    EXPECT_LT(started.elapsed(), kProgramConnectMs);
    relay->Signal(SIGKILL);
}

}  // namespace
