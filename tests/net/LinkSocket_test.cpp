// The socket classes' notifications, seen by a window that records what it is
// posted, with Qt's event loop pumped in bounded steps; all over loopback.
#include "support/OpenFds.h"
#include "net/LinkSocket.h"

#include "platform/Messages.h"
#include "platform/Socket.h"

#include <QCoreApplication>
#include "support/EventTurns.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace event_turns;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kLoopback[] = "127.0.0.1";
// Stall limit of a connection whose stall the test waits for.
constexpr std::chrono::milliseconds kTestStall{200};
// A limit no send in the tests should ever reach.
constexpr std::chrono::milliseconds kLongStall{60000};
// More blocks than any loopback connection and its queue hold.
constexpr int kManyChunks = 256;


struct Posted {
    unsigned msg;
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

// Stands in for the main window: keeps every posted message in order.
class RecordingWindow : public MessageWindow {
public:
    void PostMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) override {
        posted.push_back({msg, wParam, lParam});
    }
    std::size_t Count(unsigned msg) const {
        return std::size_t(std::count_if(posted.begin(), posted.end(),
                                         [msg](const Posted& p) { return p.msg == msg; }));
    }
    std::vector<Posted> posted;
};

// Hands all of `data` to `s`, waiting for room within the hang guard.
bool SendAll(TcpSocket& s, const std::string& data) {
    std::size_t done = 0;
    const auto deadline = Clock::now() + kPatience;
    while (done < data.size() && Clock::now() < deadline) {
        const int n = s.Send(data.data() + done, int(data.size() - done));
        if (n < 0) return false;
        if (n == 0) std::this_thread::sleep_for(kPollPause);
        done += std::size_t(n);
    }
    return done == data.size();
}

// Reads from `peer` until `want` bytes came, it closed, or the hang guard ran out.
std::string ReadSome(TcpSocket& peer, std::size_t want) {
    std::string got;
    std::vector<char> buf(64 * 1024);
    const auto deadline = Clock::now() + kPatience;
    while (got.size() < want && Clock::now() < deadline) {
        const auto check = peer.CheckReadable();
        if (check == TcpSocket::ReadCheck::Closed || check == TcpSocket::ReadCheck::Failed) break;
        const int n = peer.Receive(buf.data(), int(std::min(buf.size(), want - got.size())));
        if (n > 0) got.append(buf.data(), std::size_t(n));
        else std::this_thread::sleep_for(kPollPause);
    }
    return got;
}

class LinkSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        QCoreApplication::processEvents();
        m_fdsBefore = OpenFdCount();
    }
    void TearDown() override {
        QCoreApplication::processEvents();
        EXPECT_EQ(m_fdsBefore, OpenFdCount()) << "a descriptor was left open";
    }

    // Makes `listener` listen on a free port and returns the port.
    static unsigned Listen(CListenSocket& listener) {
        EXPECT_TRUE(listener.Create(0)) << std::strerror(errno);
        EXPECT_TRUE(listener.Listen(5)) << std::strerror(errno);
        unsigned port = 0;
        EXPECT_TRUE(listener.GetSockName(nullptr, &port));
        return port;
    }

    // A plain client socket connected to `port`.
    static void ConnectPeer(TcpSocket& peer, unsigned port) {
        ASSERT_TRUE(peer.Create(0, false));
        ASSERT_TRUE(peer.Connect(kLoopback, port, kPatience)) << std::strerror(errno);
    }

    // Accepts the next connection into `link` without relying on notifications.
    static bool AcceptWithin(CListenSocket& listener, CLinkSocket& link) {
        const auto deadline = Clock::now() + kPatience;
        while (Clock::now() < deadline) {
            if (listener.Accept(link)) return true;
            std::this_thread::sleep_for(kPollPause);
        }
        return false;
    }

    // `link` as a server-side connection accepted from `peer`.
    static void AcceptedLink(CLinkSocket& link, TcpSocket& peer) {
        CListenSocket listener;
        const unsigned port = Listen(listener);
        ConnectPeer(peer, port);
        ASSERT_TRUE(AcceptWithin(listener, link));
    }

    // `link` as a client connection to a server whose end is `peer`.
    static void ConnectedLink(CLinkSocket& link, TcpSocket& peer) {
        TcpSocket server;
        ASSERT_TRUE(server.Create(0, true));
        ASSERT_TRUE(server.Listen(5));
        unsigned port = 0;
        ASSERT_TRUE(server.GetSockName(nullptr, &port));
        ASSERT_TRUE(link.Create());
        ASSERT_TRUE(link.Connect(kLoopback, port)) << std::strerror(errno);
        const auto deadline = Clock::now() + kPatience;
        while (!server.Accept(peer) && Clock::now() < deadline) std::this_thread::sleep_for(kPollPause);
        ASSERT_TRUE(peer.IsOpen());
    }

    RecordingWindow m_window;

private:
    std::size_t m_fdsBefore = 0;
};

TEST_F(LinkSocketTest, AcceptIsPostedOnceUntilTheHandlerAccepts) {
    CListenSocket listener(&m_window);
    const unsigned port = Listen(listener);
    TcpSocket first, second;
    ConnectPeer(first, port);
    ConnectPeer(second, port);

    ASSERT_TRUE(PumpUntil([&] { return m_window.Count(WM_SOCK_ACCEPT) == 1; }));
    Settle();
    EXPECT_EQ(1u, m_window.Count(WM_SOCK_ACCEPT)) << "a second connection waits, but nobody accepted yet";

    CLinkSocket linkA(&m_window), linkB(&m_window);
    ASSERT_TRUE(listener.Accept(linkA));
    ASSERT_TRUE(PumpUntil([&] { return m_window.Count(WM_SOCK_ACCEPT) == 2; }));
    ASSERT_TRUE(listener.Accept(linkB));
    Settle();
    EXPECT_EQ(2u, m_window.posted.size());
    for (const Posted& p : m_window.posted) {
        EXPECT_EQ(WM_SOCK_ACCEPT, p.msg);
        EXPECT_EQ(0u, p.wParam);
        EXPECT_EQ(0, p.lParam);
    }

    CLinkSocket none(&m_window);
    EXPECT_FALSE(listener.Accept(none));
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
}

// How the handler reads after a receive notification.
enum class HandlerRead { PartOfTheBytes, PendingCountOnly };

class LinkSocketRearmTest : public LinkSocketTest, public ::testing::WithParamInterface<HandlerRead> {};

TEST_P(LinkSocketRearmTest, ReceiveIsPostedOnceUntilTheHandlerReads) {
    CLinkSocket link(&m_window);
    TcpSocket peer;
    AcceptedLink(link, peer);

    ASSERT_EQ(3, peer.Send("abc", 3));
    ASSERT_TRUE(PumpUntil([&] { return m_window.Count(WM_SOCK_RECEIVE) == 1; }));
    ASSERT_EQ(3, peer.Send("def", 3));
    Settle();
    ASSERT_EQ(1u, m_window.posted.size()) << "more bytes came, but the handler has not read yet";
    EXPECT_EQ(WM_SOCK_RECEIVE, m_window.posted[0].msg);
    EXPECT_EQ(link.Id(), m_window.posted[0].wParam);
    EXPECT_EQ(0, m_window.posted[0].lParam);

    if (GetParam() == HandlerRead::PartOfTheBytes) {
        char buf[2];
        ASSERT_EQ(2, link.Receive(buf, sizeof buf));
    } else {
        std::uint32_t pending = 0;
        ASSERT_TRUE(link.IOCtlPending(&pending));
        EXPECT_EQ(6u, pending);
    }
    // Bytes are still waiting, so the read lets exactly one more notification come.
    ASSERT_TRUE(PumpUntil([&] { return m_window.Count(WM_SOCK_RECEIVE) == 2; }));
    Settle();
    EXPECT_EQ(2u, m_window.posted.size());
    EXPECT_EQ(link.Id(), m_window.posted[1].wParam);
}

INSTANTIATE_TEST_SUITE_P(HandlerReads, LinkSocketRearmTest,
                         ::testing::Values(HandlerRead::PartOfTheBytes, HandlerRead::PendingCountOnly),
                         [](const ::testing::TestParamInfo<HandlerRead>& info) {
                             return info.param == HandlerRead::PartOfTheBytes ? "Receive" : "IOCtlPending";
                         });

TEST_F(LinkSocketTest, EveryByteCanBeReadBeforeTheCloseIsPosted) {
    CLinkSocket link(&m_window);
    TcpSocket peer;
    ConnectedLink(link, peer);
    std::string sent;
    for (int i = 0; i < 30; ++i) sent += std::string(5000, char('A' + i % 26));
    ASSERT_TRUE(SendAll(peer, sent));
    peer.Close();

    // Handle the messages as the relay does, reading one small block per notification.
    constexpr std::uint32_t kBlock = 4096;
    std::string got;
    std::size_t handled = 0;
    bool closed = false;
    for (int round = 0; round < kMaxTurns && !closed; ++round) {
        ASSERT_TRUE(PumpUntil([&] { return m_window.posted.size() > handled; }));
        const Posted p = m_window.posted[handled++];
        ASSERT_EQ(link.Id(), p.wParam);
        if (p.msg == WM_SOCK_CLOSE) {
            closed = true;
            break;
        }
        ASSERT_EQ(WM_SOCK_RECEIVE, p.msg);
        std::uint32_t pending = 0;
        ASSERT_TRUE(link.IOCtlPending(&pending));
        char buf[kBlock];
        const int n = link.Receive(buf, int(std::min(pending, kBlock)));
        ASSERT_GT(n, 0) << "a receive notification came with nothing to read";
        got.append(buf, std::size_t(n));
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got == sent) << "read " << got.size() << " of " << sent.size() << " bytes before the close";
    Settle();
    EXPECT_EQ(handled, m_window.posted.size()) << "something was posted after the close";
}

// How the peer ends its side of the connection.
enum class PeerEnds { Closes, HalfCloses, Resets };

class LinkSocketPeerCloseTest : public LinkSocketTest, public ::testing::WithParamInterface<PeerEnds> {};

TEST_P(LinkSocketPeerCloseTest, PeerCloseIsPostedOnce) {
    CLinkSocket link(&m_window);
    TcpSocket peer;
    AcceptedLink(link, peer);
    switch (GetParam()) {
    case PeerEnds::Closes: peer.Close(); break;
    case PeerEnds::HalfCloses: ASSERT_EQ(0, shutdown(peer.fd(), SHUT_WR)); break;
    case PeerEnds::Resets: peer.Abort(); break;
    }

    ASSERT_TRUE(PumpUntil([&] { return m_window.Count(WM_SOCK_CLOSE) == 1; }));
    // Reading after the close must not bring another notification.
    char byte;
    link.Receive(&byte, 1);
    std::uint32_t pending = 0;
    link.IOCtlPending(&pending);
    Settle();
    ASSERT_EQ(1u, m_window.posted.size());
    EXPECT_EQ(link.Id(), m_window.posted[0].wParam);
    EXPECT_EQ(0, m_window.posted[0].lParam);
    if (GetParam() == PeerEnds::HalfCloses) {
        // A peer that only stopped sending still reads what it is sent.
        ASSERT_EQ(4, link.Send("late", 4));
        EXPECT_EQ("late", ReadSome(peer, 4));
    }
}

INSTANTIATE_TEST_SUITE_P(HowThePeerEnds, LinkSocketPeerCloseTest,
                         ::testing::Values(PeerEnds::Closes, PeerEnds::HalfCloses, PeerEnds::Resets),
                         [](const ::testing::TestParamInfo<PeerEnds>& info) {
                             switch (info.param) {
                             case PeerEnds::Closes: return "Orderly";
                             case PeerEnds::HalfCloses: return "HalfClose";
                             case PeerEnds::Resets: return "Reset";
                             }
                             return "";
                         });

class LinkSocketPeerNameTest : public LinkSocketTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkSocketPeerNameTest, ThePeerIsKnownAfterItReset) {
    const bool accepted = GetParam();
    CLinkSocket link(&m_window);
    TcpSocket peer;
    if (accepted) {
        AcceptedLink(link, peer);
    } else {
        ConnectedLink(link, peer);
    }
    unsigned peerPort = 0;
    ASSERT_TRUE(peer.GetSockName(nullptr, &peerPort));
    peer.Abort();
    ASSERT_TRUE(PumpUntil([&] { return m_window.Count(WM_SOCK_CLOSE) == 1; }));

    std::string addr;
    unsigned port = 0;
    ASSERT_TRUE(link.GetPeerName(&addr, &port));
    EXPECT_EQ(kLoopback, addr);
    EXPECT_EQ(peerPort, port);
}

INSTANTIATE_TEST_SUITE_P(AcceptedOrMade, LinkSocketPeerNameTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Accepted" : "Connected";
                         });

class LinkSocketGoneTest : public LinkSocketTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkSocketGoneTest, NothingIsPostedForAClosedSocket) {
    const bool destroy = GetParam();
    auto link = std::make_unique<CLinkSocket>(&m_window);
    TcpSocket peer;
    AcceptedLink(*link, peer);
    auto listener = std::make_unique<CListenSocket>(&m_window);
    const unsigned port = Listen(*listener);

    ASSERT_EQ(3, peer.Send("abc", 3));
    if (destroy) {
        link.reset();
        listener.reset();
    } else {
        link->Close();
        listener->Close();
    }
    peer.Close();
    // New sockets take the freed descriptor numbers and see their connect refused,
    // so a notifier left behind on one of those numbers would fire.
    std::vector<TcpSocket> late(4);
    for (auto& s : late) {
        ASSERT_TRUE(s.Create(0, false));
        EXPECT_FALSE(s.Connect(kLoopback, port, kPatience));
    }
    Settle();
    EXPECT_TRUE(m_window.posted.empty());
}

INSTANTIATE_TEST_SUITE_P(CloseOrDestroy, LinkSocketGoneTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Destroyed" : "Closed";
                         });

TEST_F(LinkSocketTest, ASocketWithoutAConnectionPostsNothing) {
    // A bound socket and one whose connect failed both look "hung up" to poll().
    CLinkSocket created(&m_window), refused(&m_window);
    ASSERT_TRUE(created.Create());
    ASSERT_TRUE(refused.Create());
    unsigned port = 0;
    {
        TcpSocket bound;  // bound but not listening: connections to it are refused
        ASSERT_TRUE(bound.Create(0, false));
        ASSERT_TRUE(bound.GetSockName(nullptr, &port));
        EXPECT_FALSE(refused.Connect(kLoopback, port));
        EXPECT_EQ(ECONNREFUSED, errno) << std::strerror(errno);
    }
    Settle();
    EXPECT_TRUE(m_window.posted.empty());
}

TEST_F(LinkSocketTest, WithoutAWindowEventsAreSwallowedAndNoByteIsLost) {
    CListenSocket listener;
    const unsigned port = Listen(listener);
    TcpSocket peer;
    ConnectPeer(peer, port);
    Settle();  // the accept notification fires with nobody to tell

    CLinkSocket link;
    ASSERT_TRUE(AcceptWithin(listener, link));
    ASSERT_EQ(3, peer.Send("abc", 3));
    peer.Close();
    Settle();  // the receive notification fires with nobody to tell

    // A window given later hears about what the socket still has to say.
    link.m_hWndNotify = &m_window;
    char buf[8] = {};
    ASSERT_EQ(3, link.Receive(buf, sizeof buf));
    EXPECT_EQ("abc", std::string(buf, 3));
    ASSERT_TRUE(PumpUntil([&] { return m_window.Count(WM_SOCK_CLOSE) == 1; }));
    EXPECT_EQ(1u, m_window.posted.size());
}

TEST_F(LinkSocketTest, IdsAreNeverZeroAndNeverReused) {
    constexpr int kObjects = 1000;
    std::set<std::uintptr_t> ids;
    std::optional<CLinkSocket> link;
    for (int i = 0; i < kObjects; ++i) {
        // Every object lives at the same address, which its predecessor has just left.
        link.emplace(&m_window);
        EXPECT_NE(0u, link->Id());
        ids.insert(link->Id());
    }
    EXPECT_EQ(std::size_t(kObjects), ids.size());
}

// How a connection's sends come to fail.
enum class SendFailure { Overflow, Stall };

class LinkSocketSendFailureTest : public LinkSocketTest, public ::testing::WithParamInterface<SendFailure> {};

TEST_P(LinkSocketSendFailureTest, AFailedSendDropsTheQueueAndPostsTheCloseOnce) {
    const bool overflow = GetParam() == SendFailure::Overflow;
    CLinkSocket link(&m_window);
    TcpSocket peer;  // never reads
    AcceptedLink(link, peer);
    link.SetSendStallLimit(overflow ? kLongStall : kTestStall);

    // Blocks of the largest size: every send returns at once, whether or not
    // the peer reads. To stall, the sending stops once bytes wait in the queue.
    constexpr int kBlockSize = 102400;
    std::size_t taken = 0;
    int result = 0;
    for (int i = 0; i < kManyChunks && result != -1 && (overflow || link.Queued() == 0); ++i) {
        const std::string block = Pattern(taken, kBlockSize);
        result = link.Send(block.data(), kBlockSize);
        if (result == kBlockSize) taken += kBlockSize;
    }
    if (overflow) {
        ASSERT_EQ(-1, result) << "the queue never filled";
        EXPECT_EQ(ENOBUFS, errno) << std::strerror(errno);
        EXPECT_TRUE(link.SendFailed());
    } else {
        ASSERT_EQ(kBlockSize, result);
    }

    ASSERT_TRUE(PumpUntil([&] { return m_window.Count(WM_SOCK_CLOSE) == 1; }));
    Settle();
    EXPECT_EQ(1u, m_window.posted.size());
    EXPECT_TRUE(link.SendFailed());
    // The error line of a stall is the window's to log, once; a refused Send told its own.
    EXPECT_EQ(overflow ? 0 : ETIMEDOUT, link.TakeUnreportedError());
    EXPECT_EQ(0, link.TakeUnreportedError());
    EXPECT_EQ(-1, link.Send("x", 1));

    // What the peer gets is a prefix of what the link took, with no gap.
    link.Close();
    const std::string got = ReadSome(peer, taken + kBlockSize);
    EXPECT_LE(got.size(), taken);
    EXPECT_TRUE(got == Pattern(0, got.size())) << "the peer got other bytes than a prefix";
}

INSTANTIATE_TEST_SUITE_P(OverflowOrStall, LinkSocketSendFailureTest,
                         ::testing::Values(SendFailure::Overflow, SendFailure::Stall),
                         [](const ::testing::TestParamInfo<SendFailure>& info) {
                             return info.param == SendFailure::Overflow ? "Overflow" : "Stall";
                         });

}  // namespace
