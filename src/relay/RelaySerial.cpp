// The relay's serial side: opening and closing the channel, writing to it,
// the output lines, what the channel hands over, and the port's outages.
#include "log/FormatLine.h"
#include "log/Texts.h"
#include "platform/SystemError.h"
#include "relay/Relay.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Decimal value of the leading digits; 0 when there are none.
std::uint32_t LeadingDecimal(const std::string& text) {
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > UINT32_MAX) value = UINT32_MAX;
    }
    return static_cast<std::uint32_t>(value);
}

// The channel's settings from the relay's.
SerialChannelSettings ChannelSettings(const RelaySettings& s) {
    SerialChannelSettings c;
    c.portName = s.strPortName;
    c.line.baudRate = LeadingDecimal(s.strBaudRate);
    c.line.parity = static_cast<std::uint8_t>(s.nParity);
    c.line.stopBits = static_cast<std::uint8_t>(s.nStopBit);
    c.line.byteSize = static_cast<std::uint8_t>(std::atoi(s.strByteSize.c_str()));
    c.line.xonXoff = (s.nXonXoff & 1) != 0;
    c.line.errorChar = s.strParityChar.empty() ? '\0' : s.strParityChar[0];
    c.gather = std::chrono::milliseconds(GatherMs(s.strGather));
    c.dtr = s.bDtr != 0;
    c.rts = s.bRts != 0;
    return c;
}

// "what(system text)", as the serial side's error lines carry it.
std::string FailureText(const SerialFailure& failure) {
    return std::string(failure.what) + "(" + SystemErrorText(failure.ec) + ")";
}

}  // namespace

bool Relay::OpenComm() {
    const RelaySettings& s = m_settings;
    m_serialCloseLogged = false;
    SerialFailure failure;
    if (!m_serial.Open(ChannelSettings(s), &failure)) {
        m_serialError = FailureText(failure);
        AddLog(LogLine(FormatLine(kFmtCommError, "", s.strPortName.c_str(), m_serialError.c_str())));
        return false;
    }
    m_serialError.clear();
    Emit(RelayStep::SerialOpened);
    AddLog(LogLine(FormatLine(kFmtCommConnect, "", s.strPortName.c_str())));
    m_dtr = s.bDtr != 0;
    m_rts = s.bRts != 0;
    m_break = false;
    ApplyLines();
    m_modemBits = m_serial.ModemLines();
    if (m_observer) m_observer->OnModemLines(m_modemBits);
    return true;
}

void Relay::CloseComm(bool unlessLogged) {
    const bool logLine = !(unlessLogged && m_serialCloseLogged && !SerialOpen());
    m_serial.Close();
    EndOutage();
    m_break = false;
    Emit(RelayStep::SerialClosed);
    if (!logLine) return;
    AddLog(LogLine(FormatLine(kFmtCommDisconnect, "", m_settings.strPortName.c_str())));
    m_serialCloseLogged = true;
}

void Relay::ApplyLines() {
    if (!m_serial.Running() || m_serial.Reopening()) return;
    m_serial.SetLines(m_dtr, m_rts);
}

void Relay::SendToComm(const std::shared_ptr<const LogData>& block) {
    const std::size_t len = block->bytes.size();
    if (len == 0) return;
    if (m_serial.Reopening()) {
        // The port is gone: a quick replug gets the bytes; past the bound
        // they are dropped, and the outage's end says how many.
        if (m_outageLong) m_outageDropped += len;
        else m_outageHeld.push_back(block);
        return;
    }
    if (!m_serial.Running()) return;
    m_serial.Write(std::shared_ptr<const std::vector<unsigned char>>(block, &block->bytes));
    AddLog(LogLine(FormatLineHead(kFmtCommSent, "", m_settings.strPortName.c_str()), block));
}

void Relay::OnSerialBlock(std::shared_ptr<std::vector<unsigned char>> bytes) {
    if (m_observer) m_observer->OnActivity();
    auto block = std::make_shared<LogData>();
    block->bytes = std::move(*bytes);
    block->hex = m_hex;
    AddLog(LogLine(FormatLineHead(kFmtCommReceived, "", m_settings.strPortName.c_str()), block));
    SendToNet(block);
}

void Relay::LogSerialError(const SerialFailure& failure) {
    AddLog(LogLine(FormatLine(kFmtCommError, "", m_settings.strPortName.c_str(), FailureText(failure).c_str())));
}

void Relay::OnSerialFailed(const SerialFailure& failure) {
    if (m_observer) m_observer->OnActivity();
    m_serialError = FailureText(failure);
    LogSerialError(failure);
    // The outage's bound runs from the port's failure, not from each failed reopen.
    if (!m_outageLong && m_outageBound.expiry() <= asio::steady_timer::clock_type::now()) {
        m_outageBound.expires_after(kOutageHold);
        m_outageBound.async_wait([this, alive = std::weak_ptr<bool>(m_alive)](const std::error_code& ec) {
            if (!ec && !alive.expired()) OnOutageBound();
        });
    }
    StateChanged();  // the port failed, or failed to open again
}

void Relay::OnSerialReopened() {
    // Open again after a failure: no line, but the relay's state changed.
    // The output lines in effect come back with it; a break does not.
    m_serialError.clear();
    m_break = false;
    ApplyLines();
    // What clients sent meanwhile goes first, in order, then they are read again.
    std::deque<std::shared_ptr<const LogData>> held;
    held.swap(m_outageHeld);
    for (const auto& block : held) SendToComm(block);
    EndOutage();
    ReleaseHeld();
    StateChanged();
}

void Relay::OnSerialLines(std::uint32_t modemBits, std::uint32_t lineErrors) {
    m_modemBits = modemBits;
    if (m_observer) m_observer->OnModemLines(m_modemBits);
    NotifyClients(lineErrors);
}

void Relay::OnOutageBound() {
    if (!m_serial.Reopening()) return;
    m_outageLong = true;
    for (const auto& block : m_outageHeld) m_outageDropped += block->bytes.size();
    m_outageHeld.clear();
    // The connections held for the port are read now, and what they send is dropped.
    ReleaseHeld();
}

void Relay::EndOutage() {
    m_outageBound.cancel();
    m_outageBound.expires_at(asio::steady_timer::time_point{});
    m_outageLong = false;
    for (const auto& block : m_outageHeld) m_outageDropped += block->bytes.size();
    m_outageHeld.clear();
    if (m_outageDropped == 0) return;
    const std::string detail = FormatLine(kFmtCommOutageDropped, static_cast<unsigned long long>(m_outageDropped));
    m_outageDropped = 0;
    AddLog(LogLine(FormatLine(kFmtCommError, "", m_settings.strPortName.c_str(), detail.c_str())));
}
