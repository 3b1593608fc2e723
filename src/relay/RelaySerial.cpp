// The relay's serial side: opening and closing the channel, writing to it,
// the output lines and the reader's hand-offs.
#include "log/FormatLine.h"
#include "log/Texts.h"
#include "relay/Relay.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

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

}  // namespace

bool Relay::OpenComm() {
    const RelaySettings& s = m_settings;
    {
        std::lock_guard lock(m_port.openLock);
        std::memset(m_port.szPortName, 0, sizeof m_port.szPortName);
        std::memcpy(m_port.szPortName, s.strPortName.data(), std::min(s.strPortName.size(), sizeof m_port.szPortName - 1));
        m_port.nBaudRate = LeadingDecimal(s.strBaudRate);
        m_port.nParity = s.nParity;
        m_port.nStopBits = s.nStopBit;
        m_port.nByteSize = std::atoi(s.strByteSize.c_str());
        m_port.nOutX = s.nXonXoff;
        m_port.nInX = s.nXonXoff;
        m_port.chErrorChar = s.strParityChar.empty() ? '\0' : s.strParityChar[0];
        m_port.nGatherMs = GatherMs(s.strGather);
    }
    m_serialCloseLogged = false;
    if (!CommOpen(&m_port, TRUE)) {
        m_serialError = m_port.szError;
        AddLog(LogLine(FormatLine(kFmtCommError, "", s.strPortName.c_str(), m_port.szError)));
        std::memset(m_port.szError, 0, sizeof m_port.szError);
        return false;
    }
    m_serialError.clear();
    Emit(RelayStep::SerialOpened);
    AddLog(LogLine(FormatLine(kFmtCommConnect, "", s.strPortName.c_str())));
    m_dtr = s.bDtr != 0;
    m_rts = s.bRts != 0;
    m_break = false;
    ApplyLines();
    ReadModemStatus();
    return true;
}

void Relay::CloseComm(bool unlessLogged) {
    const bool logLine = !(unlessLogged && m_serialCloseLogged && !SerialOpen());
    CommClose(&m_port);
    EndOutage();
    m_break = false;
    Emit(RelayStep::SerialClosed);
    if (!logLine) return;
    AddLog(LogLine(FormatLine(kFmtCommDisconnect, "", m_settings.strPortName.c_str())));
    m_serialCloseLogged = true;
}

void Relay::ApplyLines() {
    if (!m_port.bOpen.load()) return;
    const CommHandle h = m_port.hComm.load();
    SerialSetDtr(h, m_dtr);
    SerialSetRts(h, m_rts);
}

void Relay::ReadModemStatus() {
    std::uint32_t bits = 0;
    SerialModemStatus(m_port.hComm.load(), &bits);
    m_modemBits = bits & (kModemCts | kModemDsr | kModemRing | kModemRlsd);
    emit modemLines(m_modemBits);
}

void Relay::SendToComm(const std::shared_ptr<const LogData>& block) {
    const std::size_t len = block->bytes.size();
    if (len == 0) return;
    if (!m_port.bOpen.load()) {
        // The port is gone: the bytes are dropped, and the outage's end says how many.
        if (SerialReopening()) m_outageDropped += len;
        return;
    }
    // Queued for the port's own thread, never waited for: the backlog gate
    // holds the network back while too much waits.
    if (!CommWriteBytes(&m_port, block->bytes.data(), static_cast<std::uint32_t>(len))) {
        AddLog(LogLine(FormatLine(kFmtCommError, "", m_port.szPortName, m_port.szError)));
        std::memset(m_port.szError, 0, sizeof m_port.szError);
        return;
    }
    AddLog(LogLine(FormatLineHead(kFmtCommSent, "", m_port.szPortName), block));
}

void Relay::OnCommData(std::uintptr_t) {
    emit activity();
    CommBatch batch = CommTakeHandoff(&m_port);
    if (!batch.strError.empty()) {
        // The outage's bound runs from the port's failure, not from each failed reopen.
        if (!m_outageBound->isActive() && !m_outageLong && SerialReopening()) m_outageBound->start();
        m_serialError = batch.strError;
        AddLog(LogLine(FormatLine(kFmtCommError, "", m_port.szPortName, batch.strError.c_str())));
        CommAcknowledge(&m_port, batch.nSeq);
        emit stateChanged();  // the port failed, or failed to open again
        return;
    }
    if (batch.reopened) {
        // Open again after a failure: no line, but the relay's state changed.
        // The output lines in effect come back with it; a break does not.
        m_serialError.clear();
        m_break = false;
        EndOutage();
        ApplyLines();
        CommAcknowledge(&m_port, batch.nSeq);
        emit stateChanged();
        return;
    }
    if (!batch.data.empty()) {
        auto block = std::make_shared<LogData>();
        block->bytes = std::move(batch.data);
        block->hex = m_hex;
        AddLog(LogLine(FormatLineHead(kFmtCommReceived, "", m_port.szPortName), block));
        SendToNet(block);
    }
    if (m_port.bOpen.load()) {
        ReadModemStatus();
        if (m_rfc2217) NotifyComPorts(batch.nLineErrors);
    }
    CommAcknowledge(&m_port, batch.nSeq);
}

void Relay::OnOutageBound() {
    if (!SerialReopening()) return;
    m_outageLong = true;
    // The connections the gate holds for the port are read now, and what they sent is dropped.
    m_backlogGate.ReleaseHeld();
}

void Relay::EndOutage() {
    m_outageBound->stop();
    m_outageLong = false;
    if (m_outageDropped == 0) return;
    const std::string detail = FormatLine(kFmtCommOutageDropped, static_cast<unsigned long long>(m_outageDropped));
    m_outageDropped = 0;
    AddLog(LogLine(FormatLine(kFmtCommError, "", m_settings.strPortName.c_str(), detail.c_str())));
}
