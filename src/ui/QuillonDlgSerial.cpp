// The serial side of the main window: opening and closing the channel,
// writing to it, the output lines and the reader's hand-offs.
#include "log/FormatLine.h"
#include "log/Texts.h"
#include "ui/DialogTemplate.h"
#include "ui/QuillonDlg.h"
#include "ui/Resource.h"

#include <cstdlib>
#include <cstring>

namespace {

// The seven serial settings controls, in the order they are switched.
constexpr int kSerialControls[] = {IDC_PORTNAME, IDC_BAUDRATE, IDC_BYTESIZE, IDC_PARITY,
                                   IDC_STOPBIT,  IDC_XONOFF,   IDC_PARITYCHAR};

// Decimal value of the leading digits; 0 when there are none.
std::uint32_t LeadingDecimal(const std::string& text) {
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Clamping on each digit keeps the next multiplication inside 64 bits however long the
        // text is: "99999999999" ends as 4294967295, and "9600x" stops at the x with 9600.
        if (value > UINT32_MAX) value = UINT32_MAX;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

// Copies the settings members into m_port under openLock and releases the lock before CommOpen
// runs. When the open fails, the error is logged and the settings controls are left as they were.
bool CRelayDlg::OpenComm() {
    {
        std::lock_guard lock(m_port.openLock);
        std::memset(m_port.szPortName, 0, sizeof m_port.szPortName);
        // The buffer was zeroed and the copy stops one byte short of its size, so the name stays
        // terminated; a longer one is cut.
        std::memcpy(m_port.szPortName, m_strPortName.data(), std::min(m_strPortName.size(), sizeof m_port.szPortName - 1));
        m_port.nBaudRate = LeadingDecimal(m_strBaudRate);
        m_port.nParity = m_nParity;
        m_port.nStopBits = m_nStopBit;
        m_port.nByteSize = std::atoi(m_strByteSize.c_str());
        m_port.nOutX = m_nXonXoff;
        m_port.nInX = m_nXonXoff;
        m_port.chErrorChar = m_strParityChar.empty() ? '\0' : m_strParityChar[0];
    }
    if (!CommOpen(&m_port, TRUE)) {
        AddLog(FormatLine(kFmtCommError, "", m_strPortName.c_str(), m_port.szError));
        std::memset(m_port.szError, 0, sizeof m_port.szError);
        return false;
    }
    for (int id : kSerialControls) EnableItem(id, false);
    AddLog(FormatLine(kFmtCommConnect, "", m_strPortName.c_str()));
    // The handlers run again here because a box changed while the port was closed only reached its
    // member; now bOpen lets them drive the line.
    OnDtr();
    OnRts();
    UpdateData(true);
    ReadModemStatus();
    UpdateData(false);
    return true;
}

void CRelayDlg::ReadModemStatus() {
    // Starting from 0 shows all four inputs as off if the call leaves bits unwritten.
    std::uint32_t bits = 0;
    SerialModemStatus(m_port.hComm.load(), &bits);
    m_bCts = (bits & kModemCts) ? 1 : 0;
    m_bDsr = (bits & kModemDsr) ? 1 : 0;
    m_bRing = (bits & kModemRing) ? 1 : 0;
    m_bRlsd = (bits & kModemRlsd) ? 1 : 0;
}

void CRelayDlg::CloseComm() {
    CommClose(&m_port);
    EnableItem(IDC_CONNECT, true);
    EnableItem(IDC_DISCONNECT, false);
    for (int id : kSerialControls) EnableItem(id, true);
    AddLog(FormatLine(kFmtCommDisconnect, "", m_strPortName.c_str()));
    UpdateData(false);
}

// Does nothing for an empty block or a closed port. A caller that already holds the block as log
// data passes it in `logged`; with null it is made here from txBuf.
void CRelayDlg::SendToComm(const char* data, int len, std::shared_ptr<const LogData> logged) {
    if (len <= 0 || !m_port.bOpen.load()) return;
    std::memcpy(m_port.txBuf.get(), data, static_cast<std::size_t>(len));
    m_port.nTxLen = static_cast<std::uint32_t>(len);
    if (!CommWrite(&m_port)) {
        AddLog(FormatLine(kFmtCommError, "", m_port.szPortName, m_port.szError));
        // Cleared once logged, so that this text cannot show up again with a later error.
        std::memset(m_port.szError, 0, sizeof m_port.szError);
        return;
    }
    if (!logged) logged = MakeLogData(m_port.txBuf.get(), m_port.nTxLen, m_bHexDisp != 0);
    AddLog(LogLine(FormatLineHead(kFmtCommSent, "", m_port.szPortName), std::move(logged)));
}

void CRelayDlg::OnDtr() {
    UpdateData(true);
    if (m_port.bOpen.load()) SerialSetDtr(m_port.hComm.load(), m_bDtr != 0);
}

void CRelayDlg::OnRts() {
    UpdateData(true);
    if (m_port.bOpen.load()) SerialSetRts(m_port.hComm.load(), m_bRts != 0);
}

// Handles one batch from the reader, whose port comes as a pointer in wParam. Both ways out
// acknowledge the batch by its nSeq; an error text is logged and ends the handling before the data
// is looked at.
long CRelayDlg::OnCommData(std::uintptr_t wParam, std::intptr_t) {
    auto* port = reinterpret_cast<CommPort*>(wParam);
    // Fetches the controls first, so that m_bHexDisp is current and UpdateData(false) at the end
    // does not put old values over them.
    UpdateData(true);
    BlinkTrayIcon();
    CommBatch batch = CommTakeHandoff(port);
    if (!batch.strError.empty()) {
        AddLog(FormatLine(kFmtCommError, "", port->szPortName, batch.strError.c_str()));
        CommAcknowledge(port, batch.nSeq);
        return 0;
    }
    if (!batch.data.empty()) {
        port->nRxLen = static_cast<std::uint32_t>(batch.data.size());
        std::memcpy(port->rxBuf.get(), batch.data.data(), batch.data.size());
        auto logged = MakeLogData(port->rxBuf.get(), port->nRxLen, m_bHexDisp != 0);
        // The log line takes a copy of the shared pointer and SendToNet gets the moved one, so
        // this order matters: after the move `logged` is empty.
        AddLog(LogLine(FormatLineHead(kFmtCommReceived, "", port->szPortName), logged));
        SendToNet(port->rxBuf.get(), static_cast<int>(port->nRxLen), std::move(logged));
    }
    if (m_port.bOpen.load()) ReadModemStatus();
    CommAcknowledge(port, batch.nSeq);
    UpdateData(false);
    return 0;
}
