#pragma once
// The relay: one serial channel and the TCP side (a server for up to 100
// connections, or one client connection that is made again when the server
// closes it), the trace log with its sinks, and the connect life cycle. It
// knows nothing of windows: its owner (the window, or a relay without one)
// tells it what the user does and hears from it what happened through a
// RelayObserver.
//
// It lives on one event loop (an asio::io_context) and everything of it
// runs on the thread that runs that loop: nothing of it may be called from
// another thread (post to the loop instead).
#include "log/LogHistory.h"
#include "log/LogLine.h"
#include "net/AllowList.h"
#include "net/Connection.h"
#include "relay/Link.h"
#include "relay/LogFanout.h"
#include "relay/RelayStatus.h"
#include "serial/SerialChannel.h"
#include "settings/RelaySettings.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

// Most connections the server keeps at once; the next one is refused.
inline constexpr int kMaxLinks = 100;
// Connections whose peer has closed its side, kept while they wait for the
// device's answer, beside the kMaxLinks places: a polling client that closed
// takes no place from a new one. Past this, the oldest of them is closed.
inline constexpr int kMaxClosingLinks = 100;
// Blocks of the largest size that may wait for one connection.
inline constexpr std::size_t kSendQueueBlocks = 4;
// How long the bytes clients send while the serial port is gone wait for it
// to come back; after that they are read, logged and dropped.
inline constexpr std::chrono::milliseconds kOutageHold{5000};
// How long a client connect may take, host lookup included, before it gives up.
inline constexpr std::chrono::milliseconds kConnectTimeout{20000};
// Most output bytes that may wait for the port while the network is read.
inline constexpr std::size_t kBacklogBound = kCommQueue + kCommBlock;

// What the owner gives the relay once, for its whole life.
struct RelayPlaces {
    std::string logDir;            // the folder of the daily log files
    bool copyLogToStdout = false;  // copy every line to standard output (a relay without a window)
    // Bound of a client connect, host lookup included (at least a second).
    std::chrono::milliseconds connectTimeout = kConnectTimeout;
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
    ConnectWaitBegan,  // a client connect is under way
    ConnectWaitEnded,  // ... and has ended (connected, failed or cancelled)
};

// One connection as the owner may see it.
struct LinkInfo {
    std::string peerAddress;  // dotted IPv4, empty when unknown
    unsigned peerPort = 0;
    std::chrono::system_clock::time_point since;
    std::uint64_t bytesIn = 0;   // data bytes received from the peer
    std::uint64_t bytesOut = 0;  // data bytes written for the peer (taken by the system)
    std::uint64_t drops = 0;     // blocks the peer did not get
    std::size_t queued = 0;      // bytes waiting for the peer to take them
    bool peerClosed = false;     // the peer has closed its side; it waits for its answer
};

// What the relay tells its owner, on the loop's thread. The owner must not
// destroy the relay from inside these.
class RelayObserver {
public:
    virtual ~RelayObserver() = default;
    // A line was logged (the window's list shows it).
    virtual void OnLine(const LogLine& line) { (void)line; }
    // A step of the life cycle happened.
    virtual void OnStep(RelayStep step) { (void)step; }
    // The relay went up or down, a connection came or went, a connect
    // ended, or the serial side failed or came back; told once the
    // handler's lines are out.
    virtual void OnStateChanged() {}
    // A block or a read was handled (the tray icon blinks).
    virtual void OnActivity() {}
    // The input lines (kModem* bits): when the port opens, and when they change.
    virtual void OnModemLines(std::uint32_t bits) { (void)bits; }
};

class Relay {
public:
    // A relay on `io` that tells `observer` (may be null) what happens.
    Relay(asio::io_context& io, RelayPlaces places, RelayObserver* observer = nullptr);
    // Closes everything without lines.
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    void SetObserver(RelayObserver* observer) { m_observer = observer; }

    // The settings from now on: the next connect opens the port and the TCP
    // side with them; the display mode, the daily log and the output lines
    // take effect at once. A side that is up keeps what it was opened with.
    void Apply(const RelaySettings& settings);
    // Opens the serial side, then the network side; closes the serial side
    // again when the network side fails. A server is up (or not) when it
    // returns; a client's connect goes on on the loop (Connecting) and its
    // outcome comes as steps and a state change. False when it failed now.
    bool Connect();
    // Closes the network side, then the serial side, with their lines,
    // whatever the state; a client connect under way is cancelled at once.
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
    // The serial port failed and is being opened again.
    bool SerialReopening() const;
    // The server listens, or the client is connected.
    bool NetworkUp() const;
    // A client connect is under way.
    bool Connecting() const { return m_connect != nullptr; }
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
    // The loop it runs on.
    asio::io_context& Loop() { return m_io; }

private:
    // Tests look at the channel, the daily file and the connections through it.
    friend class RelayProbe;
    // A client's port commands (RFC 2217) reach the port through it.
    friend class LinkComPort;

    // ---- the serial side (RelaySerial.cpp) ----
    bool OpenComm();
    // Closes the serial side and logs its close line (also when it was not
    // open), unless `unlessLogged` and the line is already out for this close.
    void CloseComm(bool unlessLogged = false);
    // Writes a block from a client to the port (or holds it while the port
    // is being reopened, or drops it past the outage's bound), with its line.
    void SendToComm(const std::shared_ptr<const LogData>& block);
    void ApplyLines();
    void OnSerialBlock(std::shared_ptr<std::vector<unsigned char>> bytes);
    void OnSerialFailed(const SerialFailure& failure);
    void OnSerialReopened();
    void OnSerialLines(std::uint32_t modemBits, std::uint32_t lineErrors);
    // Logs the serial side's error line for `failure`.
    void LogSerialError(const SerialFailure& failure);
    // The port has been gone for kOutageHold: what waits for it is dropped, and held clients are read.
    void OnOutageBound();
    // The port came back or was closed: the outage's drop line, if bytes were dropped.
    void EndOutage();

    // ---- the network side (RelayNet.cpp) ----
    bool OpenNet();
    void CloseNet();
    void StartClientConnect(int port);
    void OnClientConnected(std::error_code ec, asio::ip::tcp::socket socket, int port);
    void AcceptNext();
    void OnAccepted(std::error_code ec, asio::ip::tcp::socket socket);
    // Whether the connection from `address` may be served; logs the refusal when not.
    bool Admit(const std::string& address, unsigned port);
    // Makes the record of a connection on `socket` in `slot`, and starts it.
    Link& AddLink(int slot, asio::ip::tcp::socket socket);
    // Bytes from a connection's peer, through its codec.
    void OnLinkData(Link& link, const unsigned char* data, std::size_t n);
    void OnLinkEnded(Link& link, CloseReason reason, std::error_code ec);
    // Logs `length` data bytes from the client of `link` and writes them to the port.
    void TakeFromClient(Link& link, const char* data, std::size_t length);
    // Reads the next block of `link`, or holds it back while the port cannot take more.
    void ReadNext(Link& link);
    // Whether the network may be read now: the port has room and is not being reopened.
    bool MayRead() const;
    // Every held connection reads again, in the order it was held, unless the port is full again.
    void ReleaseHeld();
    // Asks every client that can be asked to stop sending, or to go on.
    void AskClientsToWait(bool wait);
    void SendToNet(const std::shared_ptr<const LogData>& block);
    // Queues `bytes` of a session's own (answers, notifications) for `link`.
    void SendToLink(Link& link, const std::string& bytes);
    void CloseLink(int slot);
    int SlotOf(const Link& link) const;
    int TcpPortNumber() const;
    std::string PeerPortText(const Link& link) const;
    // Connections whose peer has not closed its side: those count against kMaxLinks.
    int OpenLinkCount() const;
    // A free slot for a new connection, closing the oldest whose peer has closed when none is free.
    int FreeSlot();
    // How long until the device has been quiet for kHalfCloseWait; zero when it has.
    std::chrono::milliseconds UntilDeviceQuiet() const;
    // Logs the sent lines that `link`'s peer has acknowledged.
    void LogAcknowledged(Link& link, std::uint64_t acknowledged);
    // Tells every connection's peer the input lines and the line errors.
    void NotifyClients(std::uint32_t lineErrors);

    void AddLog(LogLine line);
    void Emit(RelayStep step);
    void StateChanged();

    asio::io_context& m_io;
    RelayPlaces m_places;
    RelayObserver* m_observer = nullptr;
    RelaySettings m_settings;
    bool m_hex = false;
    LogFanout m_log;
    SerialChannel m_serial;
    std::unique_ptr<Listener> m_listen;
    std::unique_ptr<ClientConnect> m_connect;  // a client connect under way
    AllowList m_allow;                 // who may connect to the server (ALLOW)
    RefusalLineLimiter m_refusalLines;  // one refusal line per address a minute
    bool m_acceptFailing = false;       // accepting failed and that was logged
    std::array<std::unique_ptr<Link>, kMaxLinks + kMaxClosingLinks> m_links;
    std::deque<std::uint64_t> m_held;  // connections (by id) held back for the port, oldest first
    bool m_clientsAskedToWait = false;  // the clients were asked to stop sending until the port drains
    bool m_serialCloseLogged = false;  // the serial side's close line is out, and it has not opened since
    std::string m_serialError;   // the serial side's last failure, until it opens again
    std::string m_networkError;  // the network side's last failure to open, until it opens
    std::uint32_t m_modemBits = 0;
    bool m_rfc2217 = false;  // connections speak Telnet Com Port Control (fixed when the network side opens)
    // The output lines in effect: the settings' when the port opens, then the window's or a client's.
    bool m_dtr = false;
    bool m_rts = false;
    bool m_break = false;  // a client's break is on
    // While the port is gone: what clients sent for it, until it is back or the bound passes.
    std::deque<std::shared_ptr<const LogData>> m_outageHeld;
    asio::steady_timer m_outageBound;
    bool m_outageLong = false;          // the port has been gone longer than kOutageHold
    std::uint64_t m_outageDropped = 0;  // clients' bytes dropped in this outage
    std::uint64_t m_nextLinkId = 0;
    std::string m_toPort, m_toPeer;  // room for one received block's data and answers
    std::shared_ptr<bool> m_alive;    // false once the relay is gone: handlers that outlive it do nothing
};
