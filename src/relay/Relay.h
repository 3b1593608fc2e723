#pragma once
// The relay: one serial channel and the TCP side (a server for up to 100
// connections, or one client connection that is made again when the server
// closes it), the trace log with its sinks, and the connect life cycle. It
// knows nothing of windows: its owner (the window, or a relay without one)
// tells it what the user does and hears from it what happened.
//
// It lives on the thread that made it, the event thread, which must run a Qt
// event loop: the serial reader, the sockets and the port's drain post their
// private messages to it (MessageWindow) and it handles them there, one at a
// time. Nothing of it may be called from another thread.
#include "log/LogHistory.h"
#include "log/LogLine.h"
#include "net/AllowList.h"
#include "net/LinkSocket.h"
#include "platform/MessageWindow.h"
#include "relay/Link.h"
#include "relay/LogFanout.h"
#include "relay/RelayStatus.h"
#include "serial/CommBacklogGate.h"
#include "serial/CommPort.h"
#include "settings/RelaySettings.h"

#include <QObject>
#include <QTimer>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CompletionWait;

// Most connections the server keeps at once; the next one is refused.
inline constexpr int kMaxLinks = 100;
// Connections whose peer has closed its side, kept while they wait for the
// device's answer, beside the kMaxLinks places: a polling client that closed
// takes no place from a new one. Past this, the oldest of them is closed.
inline constexpr int kMaxClosingLinks = 100;
// How long the bytes clients send while the serial port is gone wait for it
// to come back; after that they are read, logged and dropped.
inline constexpr std::chrono::milliseconds kOutageHold{5000};
// Blocks of the largest size that may wait for one connection.
inline constexpr std::size_t kSendQueueBlocks = 4;
// How long the server takes no connection once the process ran out of
// descriptors (or memory) for one.
inline constexpr std::chrono::milliseconds kAcceptPause{1000};

// What the owner gives the relay once, for its whole life.
struct RelayPlaces {
    std::string logDir;            // the folder of the daily log files
    bool copyLogToStdout = false;  // copy every line to standard output (a relay without a window)
    // Bound of a client connect, host lookup included (at least a second).
    std::chrono::milliseconds connectTimeout = kConnectTimeout;
    // How the event thread spends a client connect: a fresh wait per connect
    // (the window's keeps it drawing itself). Null: the thread simply blocks.
    std::function<std::unique_ptr<CompletionWait>()> connectWait;
    // Bytes that may wait for one connection that does not take them.
    std::size_t sendQueueBytes = kSendQueueBlocks * kCommBlock;
};

// A step of the connect life cycle, told to the owner as it happens (the
// window enables and disables its controls by them).
enum class RelayStep {
    SerialOpened,      // the serial port opened
    SerialClosed,      // the serial side closed (also when it was not open)
    NetworkOpened,     // the server listens, or the client connected
    NetworkClosed,     // the server and its connections closed, or the client connection
    ServerLost,        // client mode: the server closed the connection; a reconnect follows at once
    WentUp,            // both sides are up after a connect or a reconnect
    ConnectWaitBegan,  // a client connect is under way: the relay waits for it
    ConnectWaitEnded,  // ... and has ended
};

// One connection as the owner may see it.
struct LinkInfo {
    std::string peerAddress;  // dotted IPv4, empty when unknown
    unsigned peerPort = 0;
    std::chrono::system_clock::time_point since;
    std::uint64_t bytesIn = 0;   // data bytes received from the peer
    std::uint64_t bytesOut = 0;  // data bytes queued for the peer
    std::uint64_t drops = 0;     // blocks the peer did not get
    std::size_t queued = 0;      // bytes waiting for the peer to take them
};

class Relay : public QObject, public MessageWindow {
    Q_OBJECT
public:
    explicit Relay(RelayPlaces places, QObject* parent = nullptr);
    // Stops the serial channel and waits for its threads; the sockets close.
    ~Relay() override;
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // The settings from now on: the next connect opens the port and the TCP
    // side with them; the display mode, the daily log and the output lines
    // take effect at once. A side that is up keeps what it was opened with.
    void Apply(const RelaySettings& settings);
    // Opens the serial side, then the network side; closes the serial side
    // again when the network side fails. True when the relay is up.
    bool Connect();
    // Closes the network side, then the serial side, with their lines, whatever the state.
    void Disconnect();
    // Raises or drops DTR and RTS; on the port at once when it is open, else at the next open.
    void SetLines(bool dtr, bool rts);
    // Data lines show their bytes in hexadecimal from the next block on.
    void SetHexDisplay(bool hex);
    // Every line is appended to the daily log file from the next line on.
    void SetDailyLog(bool on);
    // Logs a line of the owner's, as the relay logs its own.
    void Log(const std::string& line);
    void Log(LogLine line) { AddLog(std::move(line)); }
    // Empties the history (the daily file keeps every line).
    void ClearHistory();

    // The settings in effect (as last applied).
    const RelaySettings& Settings() const { return m_settings; }
    // Up: the serial port is open (or being reopened) and the network side
    // listens or is connected.
    bool Up() const;
    // The serial side is open, or being reopened after a failure.
    bool SerialOpen() const;
    // The serial port failed and its reader is opening it again.
    bool SerialReopening() const;
    // The server listens, or the client is connected.
    bool NetworkUp() const;
    // A client connect is under way.
    bool Connecting() const { return m_connecting; }
    // Connections now.
    int LinkCount() const;
    // Every connection, in slot order.
    std::vector<LinkInfo> Links() const;
    // The newest lines, oldest first.
    const LogHistory& History() const { return m_log.History(); }
    // The relay's state as a status line tells it.
    RelayStatus Status() const;
    // The input lines as last read (kModem* bits).
    std::uint32_t ModemLines() const { return m_modemBits; }

    // Any thread: queues a private message for the event thread.
    void PostMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) override;

signals:
    // A line was logged (the window's list shows it).
    void lineLogged(const LogLine& line);
    // A step of the life cycle happened.
    void stepped(RelayStep step);
    // The relay went up or down, a connection came or went, or the serial
    // side failed or came back; emitted once the handler's lines are out.
    void stateChanged();
    // A block or a read notification was handled (the tray icon blinks).
    void activity();
    // The input lines as read (kModem* bits): when the port opens, and after
    // each hand-off of the serial reader while it is open.
    void modemLines(std::uint32_t bits);

protected:
    void customEvent(QEvent* event) override;

private:
    // Tests look at the channel record, the backlog gate and the daily file through it.
    friend class RelayProbe;

    // Handlers of the private messages.
    void OnSockAccept();
    // An accept failed with `err`: out of descriptors or memory pauses the
    // accepting, with one error line per episode.
    void OnAcceptFailed(int err);
    // Whether the connection from `address` may be served; logs the refusal when not.
    bool Admit(CLinkSocket& link);
    void OnSockReceive(std::uintptr_t id);
    void OnSockClose(std::uintptr_t id);
    void OnCommData(std::uintptr_t port);

    // Serial side.
    bool OpenComm();
    // Closes the serial side and logs its close line (also when it was not
    // open), unless `unlessLogged` and the line is already out for this close.
    void CloseComm(bool unlessLogged = false);
    void SendToComm(const std::shared_ptr<const LogData>& block);
    void ApplyLines();
    void ReadModemStatus();

    // Network side.
    bool OpenNet();
    void CloseNet();
    bool ConnectClient(CLinkSocket& link, int port);
    void SendToNet(const std::shared_ptr<const LogData>& block);
    // Logs `length` data bytes from the client of `link` and writes them to the port.
    void TakeFromClient(Link& link, const char* data, std::size_t length);
    // Queues `bytes` for `link`; false, with its error line unless the peer is gone, when it fails.
    bool SendToLink(Link& link, std::string_view bytes);
    void CloseLink(int slot);
    // Connections whose peer has not closed its side: those count against kMaxLinks.
    int OpenLinkCount() const;
    // A free slot for a new connection, closing the oldest whose peer has closed when none is free.
    int FreeSlot();
    // How long until the device has been quiet for kHalfCloseWait; zero when it has.
    std::chrono::milliseconds UntilDeviceQuiet() const;
    // Logs the sent lines that `link`'s peer has acknowledged; false when
    // the connection was reset or failed meanwhile.
    bool LogAcknowledged(Link& link);
    // Looks at every connection whose sent lines wait for the peer's acknowledgement.
    void OnAckWatch();
    // The serial port has been gone for kOutageHold: held clients are read (and their bytes dropped).
    void OnOutageBound();
    // The port came back or was closed: the outage's drop line, if bytes were dropped.
    void EndOutage();
    int FindLink(std::uintptr_t id) const;
    int TcpPortNumber() const;
    std::string PeerPortText(Link& link);
    std::unique_ptr<Link> NewLink();

    void AddLog(LogLine line);
    void Emit(RelayStep step);

    // Remote control (RelayComPort.cpp): with RFC2217=1 every connection
    // speaks Telnet Com Port Control, and its session drives the port
    // through a LinkComPort.
    friend class LinkComPort;
    // Starts the session of a connection that just opened, when connections speak the option.
    void OpenComPort(Link& link);
    // Takes what the client of `link` sent: the data to the port, the answers back.
    void ReceiveComPort(Link& link, const char* bytes, std::size_t length);
    // Sends a session's own bytes (answers, notifications) to its client.
    void SendComPortBytes(Link& link, const std::string& bytes);
    // Tells every session the input lines as last read and the line errors
    // (kLineErr*) of the hand-off just taken.
    void NotifyComPorts(std::uint32_t lineErrors);
    // The backlog gate holds the network back: every client is asked to stop sending.
    void SuspendComPortClients();
    // The relay's own place in the backlog gate came round: the clients may
    // send again, unless the gate holds the network back still.
    void ResumeComPortClients();

    RelayPlaces m_places;
    RelaySettings m_settings;
    bool m_hex = false;
    LogFanout m_log;
    CommPort m_port;
    // Holds network reads back while the port has too much output waiting.
    CommBacklogGate m_backlogGate{this};
    std::unique_ptr<CListenSocket> m_listen;
    AllowList m_allow;                 // who may connect to the server (ALLOW)
    RefusalLineLimiter m_refusalLines;  // one refusal line per address a minute
    bool m_acceptFailing = false;       // accepting is paused and that was logged
    std::array<std::unique_ptr<Link>, kMaxLinks + kMaxClosingLinks> m_links;
    QTimer* m_ackWatch;     // runs while sent lines wait for a peer's acknowledgement
    QTimer* m_outageBound;  // runs from a failure of the port to kOutageHold
    bool m_outageLong = false;          // the port has been gone longer than kOutageHold
    std::uint64_t m_outageDropped = 0;  // clients' bytes dropped in this outage
    bool m_connecting = false;
    bool m_serialCloseLogged = false;  // the serial side's close line is out, and it has not opened since
    std::string m_serialError;   // the serial side's last failure, until it opens again
    std::string m_networkError;  // the network side's last failure to open, until it opens
    std::uint32_t m_modemBits = 0;
    bool m_rfc2217 = false;  // connections speak Telnet Com Port Control (fixed when the network side opens)
    // The output lines in effect: the settings' when the port opens, then the window's or a client's.
    bool m_dtr = false;
    bool m_rts = false;
    bool m_break = false;             // a client's break is on
    bool m_clientsSuspended = false;  // the clients were asked to stop sending until the port drains
    std::vector<char> m_receiveArea;  // the bytes of one read
};
