/*
 * Passes bytes between peer and port either untouched or through a Telnet session; anything for
 * the peer is only appended to the caller's string, so sending it is the caller's job.
 */
#include "net/LinkCodec.h"

#include <utility>

void RawCodec::Receive(std::string_view fromPeer, std::string& toPort, std::string& toPeer) {
    (void)toPeer;
    toPort.append(fromPeer);
}

TelnetCodec::TelnetCodec(ComPortBackend& port, std::string signature) : m_session(port, std::move(signature)) {}

void TelnetCodec::Open(std::string& toPeer) { m_session.Open(toPeer); }

void TelnetCodec::Receive(std::string_view fromPeer, std::string& toPort, std::string& toPeer) {
    m_session.Receive(fromPeer, toPort, toPeer);
}

const SharedBytes& TelnetCodec::Encode(BlockForms& forms) {
    const bool binary = m_session.SendsBinary();
    SharedBytes& form = binary ? forms.telnetBinary : forms.telnetText;
    // The mode is read per block, so a switch takes effect from the next one. The result refers
    // into `forms`, which must outlive its use.
    if (!form) {
        const std::string_view data(reinterpret_cast<const char*>(forms.raw->data()), forms.raw->size());
        std::string encoded;
        // Only an estimate: 1280 bytes reserve 1306, and a block full of 0xFF makes the string
        // grow further.
        encoded.reserve(data.size() + data.size() / 128 + 16);
        ComPortControl::Encode(data, encoded, binary);
        form = std::make_shared<const std::vector<unsigned char>>(encoded.begin(), encoded.end());
    }
    return form;
}

void TelnetCodec::Notify(std::uint8_t modemLines, std::uint8_t lineErrors, std::string& toPeer) {
    m_session.NotifyModemLines(modemLines, toPeer);
    if (lineErrors) m_session.NotifyLineState(lineErrors, toPeer);
}

bool TelnetCodec::AskToWait(bool wait, std::string& toPeer) {
    // A refused call leaves the flag alone, so the same request can succeed once the session is
    // enabled.
    if (!m_session.Enabled() || wait == m_askedToWait) return false;
    m_askedToWait = wait;
    if (wait) m_session.SuspendClient(toPeer);
    else m_session.ResumeClient(toPeer);
    return true;
}
