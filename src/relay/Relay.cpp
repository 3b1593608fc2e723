// The relay's life cycle, its private messages and what its owner may ask.
#include "relay/Relay.h"

#include "log/DailyLog.h"
#include "platform/Messages.h"

#include <QCoreApplication>
#include <QEvent>
#include <algorithm>
#include <utility>

namespace {

// One private message on its way to the event thread.
class RelayMessage : public QEvent {
public:
    RelayMessage(unsigned msg, std::uintptr_t w, std::intptr_t l)
        : QEvent(static_cast<QEvent::Type>(msg)), wParam(w), lParam(l) {}
    // A copy for a wait that holds the message back.
    RelayMessage* clone() const override { return new RelayMessage(static_cast<unsigned>(type()), wParam, lParam); }
    std::uintptr_t wParam;
    std::intptr_t lParam;
};

}  // namespace

Relay::Relay(RelayPlaces places, QObject* parent)
    : QObject(parent),
      m_places(std::move(places)),
      m_log(m_places.logDir, m_places.copyLogToStdout, [this](const LogLine& line) { emit lineLogged(line); }),
      m_ackWatch(new QTimer(this)),
      m_outageBound(new QTimer(this)),
      m_receiveArea(kCommBlock) {
    CommInit(&m_port, this);
    m_ackWatch->setInterval(static_cast<int>(kAckPoll.count()));
    connect(m_ackWatch, &QTimer::timeout, this, [this] { OnAckWatch(); });
    m_outageBound->setSingleShot(true);
    m_outageBound->setInterval(static_cast<int>(kOutageHold.count()));
    connect(m_outageBound, &QTimer::timeout, this, [this] { OnOutageBound(); });
}

Relay::~Relay() {
    // The reader threads post to this object: they end before it goes.
    CommShutdown(&m_port);
}

void Relay::Apply(const RelaySettings& settings) {
    m_settings = settings;
    m_hex = settings.bHexDisp != 0;
    m_log.SetDailyLog(settings.bAutoLogSave != 0);
    m_log.SetDailyCap(LogMaxBytes(settings.strLogMax));
}

bool Relay::Connect() {
    bool up = false;
    if (OpenComm()) {
        if (OpenNet()) {
            up = true;
            Emit(RelayStep::WentUp);
        } else {
            CloseComm();
        }
    }
    emit stateChanged();
    return up;
}

void Relay::Disconnect() {
    CloseNet();
    // After a connect that failed (a stop during a client connect, say) the
    // serial side's close line is already out: it is not logged twice.
    CloseComm(true);
    emit stateChanged();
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

bool Relay::SerialOpen() const { return m_port.bRun.load() != 0; }

bool Relay::SerialReopening() const { return m_port.bRun.load() && !m_port.bOpen.load(); }

bool Relay::NetworkUp() const { return m_listen || m_links[0]; }

int Relay::LinkCount() const {
    return static_cast<int>(std::count_if(m_links.begin(), m_links.end(), [](const auto& l) { return l != nullptr; }));
}

std::vector<LinkInfo> Relay::Links() const {
    std::vector<LinkInfo> links;
    for (const auto& link : m_links) {
        if (!link) continue;
        LinkInfo info;
        link->socket.GetPeerName(&info.peerAddress, &info.peerPort);
        info.since = link->since;
        info.bytesIn = link->bytesIn;
        info.bytesOut = link->bytesOut;
        info.drops = link->drops;
        info.queued = link->socket.Queued();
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
    return status;
}

void Relay::PostMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) {
    QCoreApplication::postEvent(this, new RelayMessage(msg, wParam, lParam));
}

void Relay::customEvent(QEvent* event) {
    auto* message = dynamic_cast<RelayMessage*>(event);
    if (!message) return QObject::customEvent(event);
    switch (static_cast<unsigned>(event->type())) {
    case WM_SOCK_ACCEPT:
        OnSockAccept();
        break;
    case WM_SOCK_RECEIVE:
        OnSockReceive(message->wParam);
        break;
    case WM_SOCK_CLOSE:
        OnSockClose(message->wParam);
        break;
    case WM_COMM_DATA:
        OnCommData(message->wParam);
        break;
    default:
        break;
    }
}

void Relay::AddLog(LogLine line) { m_log.Add(std::move(line)); }

void Relay::Emit(RelayStep step) { emit stepped(step); }
