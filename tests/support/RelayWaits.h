#pragma once
// What tests of a running relay (with its window or without one) do while
// its event loop turns: read its history, wait for a line, take a connection.
#include "log/LogHistory.h"
#include "platform/Codepage.h"
#include "support/TcpPeer.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

class RelayWaits {
protected:
    virtual ~RelayWaits() = default;
    // The history of the relay under test.
    virtual const LogHistory& WatchedHistory() = 0;
    // Handles what the loop under test has to do, waiting at most about `ms` for it.
    virtual void Turn(int ms) = 0;

    // Every line of the history, whole, as UTF-8.
    std::vector<std::string> History() {
        std::vector<std::string> lines;
        for (const LogEntry* e = WatchedHistory().Head(); e; e = e->pNext) lines.push_back(Cp932ToUtf8(e->Text()));
        return lines;
    }
    // History lines that start with `prefix` (UTF-8), as UTF-8. Only those
    // are rendered and converted: a data line can be half a megabyte long.
    std::vector<std::string> HistoryStartingWith(const std::string& prefix) {
        const std::string raw = Utf8ToCp932(prefix);
        std::vector<std::string> found;
        for (const LogEntry* e = WatchedHistory().Head(); e; e = e->pNext)
            if (e->line.Prefix(raw.size()) == raw) found.push_back(Cp932ToUtf8(e->Text()));
        return found;
    }
    // Pumps events until a history line starts with `prefix`.
    bool WaitForLine(const std::string& prefix, int ms = 5000) {
        return PumpUntil([&] { return !HistoryStartingWith(prefix).empty(); }, ms);
    }
    // Takes a connection on `server` while the relay goes on handling events.
    TcpPeer AcceptPumping(TcpPeer& server, int ms = 5000) {
        TcpPeer accepted;
        PumpUntil([&] {
            accepted = server.Accept(0);
            return accepted.fd() >= 0;
        }, ms);
        return accepted;
    }
    // A TCP port on 127.0.0.1 that was free a moment ago.
    static int FreePort() {
        TcpPeer probe;
        return probe.Listen();
    }
    // Runs the event loop until `done` holds or `ms` have passed.
    template <class Pred>
    bool PumpUntil(Pred done, int ms = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // `done` may have side effects (take a connection): one call per round.
        for (;;) {
            if (done()) return true;
            if (std::chrono::steady_clock::now() > end) return false;
            Turn(10);
            // Leave the core to the relay's other threads and the test's peers.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // Runs the event loop for `ms`.
    void Wait(int ms) {
        PumpUntil([] { return false; }, ms);
    }
};
