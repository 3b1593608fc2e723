// The disconnect line of a client names the client whichever way it left: an
// orderly close, a reset, or a close with bytes it never read (which the
// kernel turns into a reset). A connection that was reset has no peer address
// any more; the line must still carry the one it had.
#include "Desktop.h"
#include "DesktopDialog.h"
#include "platform/Codepage.h"
#include "support/PtyPair.h"
#include "support/TcpPeer.h"
#include "ui/DialogTemplate.h"
#include "ui/MyListBox.h"
#include "ui/Resource.h"

#include <QAbstractButton>
#include <QTest>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>

namespace {

// The way a client leaves, after it was accepted.
struct Leaving {
    const char* how;
    std::function<void(TcpPeer& client, PtyPair& device)> leave;
};

// Whether bytes wait to be read on `fd`.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

class PeerCloseTest : public DesktopDialogTest {
protected:
    // Lines of the log list, as shown, that start with `prefix` (UTF-8).
    std::vector<std::string> Shown(const std::string& prefix) {
        std::vector<std::string> found;
        for (int i = 0; i < m_dlg->m_listLog->GetCount(); ++i) {
            const std::string line = m_dlg->m_listLog->DisplayText(i).toStdString();
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        }
        return found;
    }
    // The history's lines that start with `prefix` (UTF-8).
    std::vector<std::string> Logged(const std::string& prefix) {
        std::vector<std::string> found;
        for (const LogEntry* e = m_dlg->History().Head(); e; e = e->pNext) {
            const std::string line = Cp932ToUtf8(e->Text());
            if (line.rfind(prefix, 0) == 0) found.push_back(line);
        }
        return found;
    }
};

TEST_F(PeerCloseTest, TheDisconnectLineCarriesTheClientsAddressAndPort) {
    PtyPair device{PtyPair::Link::None};
    int tcp = 0;
    {
        TcpPeer probe;
        tcp = probe.Listen();
    }
    ASSERT_GT(tcp, 0);
    CRelayDlg& dlg = StartDialog("[COM]\r\nPORT=" + device.portPath() + "\r\n[TCPIP]\r\nPORT=" + std::to_string(tcp) +
                                 "\r\n[START]\r\nCONECT=1\r\n");
    ASSERT_TRUE(WaitUntilOnScreen(&dlg, false));
    ASSERT_TRUE(PumpUntil([&] { return dlg.State().up; })) << "the relay did not come up";

    const Leaving cases[] = {
        {"an orderly close", [](TcpPeer& client, PtyPair&) { client.Close(); }},
        {"a reset (SO_LINGER 0, then close)", [](TcpPeer& client, PtyPair&) { client.Reset(); }},
        {"a close with bytes it never read", [this](TcpPeer& client, PtyPair& port) {
             ASSERT_TRUE(port.Write("unread"));
             ASSERT_TRUE(PumpUntil([&] { return Readable(client.fd()); })) << "the device's bytes never came";
             client.Close();
         }},
    };
    for (const Leaving& c : cases) {
        SCOPED_TRACE(c.how);
        TcpPeer client;
        ASSERT_TRUE(client.Connect(tcp));
        std::string port = std::to_string(client.LocalPort());
        port.resize(std::max<std::size_t>(port.size(), 5), ' ');
        const std::string connected = "接続 T=127.0.0.1      (" + port + ")";
        const std::string closed = "切断 T=127.0.0.1      (" + port + ")";
        ASSERT_TRUE(PumpUntil([&] { return !Shown(connected).empty(); })) << "the client was not accepted";
        c.leave(client, device);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(PumpUntil([&] { return dlg.State().links == 0; })) << "the connection was not closed";
        EXPECT_EQ(Shown("切断 T="), std::vector<std::string>{closed});
        EXPECT_EQ(Logged("切断 T="), std::vector<std::string>{closed});
        // The next case starts with a list and a history of its own.
        QTest::mouseClick(dlg.Template().Button(IDC_LOG_CLEAR), Qt::LeftButton);
    }
}

}  // namespace
