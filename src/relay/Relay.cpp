// The relay's life cycle and what its owner may ask.
#include "relay/Relay.h"

#include "log/DailyLog.h"
#include "relay/RelayComPort.h"

#include <algorithm>
#include <utility>

Link::Link() = default;
Link::~Link() = default;

Relay::Relay(asio::io_context& io, RelayPlaces places, RelayObserver* observer)
    : m_io(io),
      m_places(std::move(places)),
      m_observer(observer),
      m_log(m_places.logDir, m_places.copyLogToStdout,
            [this](const LogLine& line) {
                if (m_observer) m_observer->OnLine(line);
            }),
      m_serial(io, SerialChannel::Events{
                       [this](std::shared_ptr<std::vector<unsigned char>> b) { OnSerialBlock(std::move(b)); },
                       [this](const SerialFailure& f) { OnSerialFailed(f); },
                       [this] { OnSerialReopened(); },
                       [this](std::uint32_t modem, std::uint32_t errors) { OnSerialLines(modem, errors); },
                       [this] { ReleaseHeld(); },
                   }),
      m_outageBound(io),
      m_alive(std::make_shared<bool>(true)) {}

Relay::~Relay() {
    *m_alive = false;
    m_connect.reset();
    for (auto& link : m_links) link.reset();
    if (m_listen) m_listen->Close();
    m_serial.Close();
}

void Relay::Apply(const RelaySettings& settings) {
    m_settings = settings;
    m_hex = settings.bHexDisp != 0;
    m_log.SetDailyLog(settings.bAutoLogSave != 0);
    m_log.SetDailyCap(LogMaxBytes(settings.strLogMax));
}

bool Relay::Connect() {
    bool ok = false;
    if (OpenComm()) {
        if (OpenNet()) {
            ok = true;
            // A client's connect goes on: it goes up once connected.
            if (!Connecting()) Emit(RelayStep::WentUp);
        } else {
            CloseComm();
        }
    }
    StateChanged();
    return ok;
}

void Relay::Disconnect() {
    CloseNet();
    // After a connect that failed (a stop during a client connect, say) the
    // serial side's close line is already out: it is not logged twice.
    CloseComm(true);
    StateChanged();
}

void Relay::SetLines(bool dtr, bool rts) {
    m_settings.bDtr = dtr ? 1 : 0;
    m_settings.bRts = rts ? 1 : 0;
    m_dtr = dtr;
    m_rts = rts;
    ApplyLines();
}

void Relay::SetHexDisplay(bool hex) {
    m_settings.bHexDisp = hex ? 1 : 0;
    m_hex = hex;
}

void Relay::SetDailyLog(bool on) {
    m_settings.bAutoLogSave = on ? 1 : 0;
    m_log.SetDailyLog(on);
}

void Relay::Log(const std::string& line) { AddLog(LogLine(line)); }

void Relay::ClearHistory() { m_log.ClearHistory(); }

bool Relay::Up() const { return SerialOpen() && NetworkUp(); }

bool Relay::SerialOpen() const { return m_serial.Running(); }

bool Relay::SerialReopening() const { return m_serial.Reopening(); }

bool Relay::NetworkUp() const { return m_listen || (m_links[0] && !m_settings.bServer); }

int Relay::LinkCount() const {
    return static_cast<int>(std::count_if(m_links.begin(), m_links.end(), [](const auto& l) { return l != nullptr; }));
}

std::vector<LinkInfo> Relay::Links() const {
    std::vector<LinkInfo> links;
    for (const auto& link : m_links) {
        if (!link) continue;
        LinkInfo info;
        info.peerAddress = link->address;
        info.peerPort = link->connection->PeerPort();
        info.since = link->since;
        info.bytesIn = link->bytesIn;
        info.bytesOut = link->bytesOut;
        info.drops = link->drops;
        info.queued = link->connection->Queued();
        info.peerClosed = link->connection->PeerClosed();
        links.push_back(std::move(info));
    }
    return links;
}

RelayStatus Relay::Status() const {
    RelayStatus status;
    status.serial = SerialReopening() ? RelayStatus::Serial::Reopening
                    : SerialOpen()    ? RelayStatus::Serial::Open
                                      : RelayStatus::Serial::Closed;
    status.serialError = m_serialError;
    status.networkUp = NetworkUp();
    status.networkError = m_networkError;
    status.links = LinkCount();
    for (const auto& link : m_links) {
        if (!link) continue;
        status.bytesIn += link->bytesIn;
        status.bytesOut += link->connection->Written();
    }
    return status;
}

void Relay::AddLog(LogLine line) { m_log.Add(std::move(line)); }

void Relay::Emit(RelayStep step) {
    if (m_observer) m_observer->OnStep(step);
}

void Relay::StateChanged() {
    if (m_observer) m_observer->OnStateChanged();
}
