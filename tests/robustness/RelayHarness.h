#pragma once
// What the robustness tests share: a relay on a pseudo-terminal with
// its daily log on, byte streams whose every byte says where it belongs, and
// threads that feed and drain the far end of the serial line.
#include "support/PtyPair.h"
#include "relay/RelayFixture.h"
#include "support/Stopwatch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace robust {

using Clock = std::chrono::steady_clock;

// ---- The serial stream: 8-byte records "%07x\n" of a counter ----
//
// The byte at stream offset k can be computed from k alone, and any 16 bytes
// of the stream tell the offset they start at, so a client that joins while
// the stream runs can check it from its very first byte.

inline constexpr std::size_t kCounterRecord = 8;

inline char CounterByte(std::uint64_t offset) {
    const std::uint64_t record = offset / kCounterRecord;
    const std::uint64_t pos = offset % kCounterRecord;
    if (pos == kCounterRecord - 1) return '\n';
    return "0123456789abcdef"[(record >> (4 * (kCounterRecord - 2 - pos))) & 0xF];
}

// `n` bytes of the stream from `offset` on.
inline std::string CounterBytes(std::uint64_t offset, std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = CounterByte(offset + i);
    return bytes;
}

// Checks that `got` is a piece of the stream, without a gap, a repeat or a
// stray byte, and sets *start to the offset it starts at. Returns what is
// wrong, or "" when it is whole.
inline std::string CounterProblem(const std::string& got, std::uint64_t* start) {
    *start = 0;
    if (got.empty()) return {};
    const std::size_t nl = got.find('\n');
    if (nl == std::string::npos || nl >= kCounterRecord || got.size() < nl + 1 + kCounterRecord)
        return "too short to place in the stream: " + std::to_string(got.size()) + " bytes";
    std::uint64_t record = 0;
    for (std::size_t i = nl + 1; i < nl + kCounterRecord; ++i) {
        const char c = got[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return "no counter at byte " + std::to_string(nl + 1);
        record = record * 16 + static_cast<std::uint64_t>(digit);
    }
    if (record * kCounterRecord < nl + 1) return "a counter before the stream's start";
    *start = record * kCounterRecord - (nl + 1);
    const std::string want = CounterBytes(*start, got.size());
    if (got == want) return {};
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
    return "differs from stream offset " + std::to_string(*start) + " at byte " + std::to_string(diff) + " of " +
           std::to_string(got.size());
}

// ---- The network streams: records "III:SSSSSS\n", client id and sequence ----

inline constexpr std::size_t kClientRecord = 11;

inline std::string ClientRecord(int id, int seq) {
    char text[kClientRecord + 1];
    std::snprintf(text, sizeof text, "%03d:%06d\n", id, seq);
    return std::string(text, kClientRecord);
}

// Splits what reached the serial line into client records and counts them per
// client id, checking that each client's records come in order, none missing.
// Returns what is wrong, or "".
inline std::string CountClientRecords(const std::string& bytes, std::map<int, int>* counts) {
    counts->clear();
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t end = bytes.find('\n', pos);
        if (end == std::string::npos) return "a cut record at the end: " + bytes.substr(pos, 20);
        const std::string line = bytes.substr(pos, end - pos);
        int id = -1, seq = -1;
        char tail = 0;
        if (line.size() != kClientRecord - 1 || std::sscanf(line.c_str(), "%3d:%6d%c", &id, &seq, &tail) != 2)
            return "a malformed record at byte " + std::to_string(pos) + ": " + line.substr(0, 40);
        int& next = (*counts)[id];
        if (seq != next)
            return "client " + std::to_string(id) + ": record " + std::to_string(seq) + " where " +
                   std::to_string(next) + " was due";
        ++next;
        pos = end + 1;
    }
    return {};
}

// Bytes waiting on a socket, read without blocking; false when the other end
// closed the connection or it failed.
inline bool ReadAvailable(int fd, std::string* out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            out->append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// ---- Threads on the far end of the serial line ----

// Writes the counter stream to the pty in bursts with pauses between them
// that are longer than the reader's gathering pause, so that the relay hands
// over many batches of different sizes.
class CounterFeeder {
public:
    explicit CounterFeeder(PtyPair& pty, std::uint32_t seed = 1) : m_pty(pty), m_random(seed) {}
    ~CounterFeeder() { Stop(); }

    void Start(std::size_t minBurst = 300, std::size_t maxBurst = 2500) {
        m_thread = std::thread([this, minBurst, maxBurst] {
            std::uniform_int_distribution<std::size_t> burst(minBurst, maxBurst);
            std::uniform_int_distribution<int> pause(60, 110);
            // Bounded by count as well as by Stop().
            for (int i = 0; i < 2000 && !m_stop; ++i) {
                const std::size_t n = burst(m_random);
                if (!m_pty.Write(CounterBytes(m_total, n), std::chrono::milliseconds(10000))) {
                    m_failed = true;
                    return;
                }
                m_total += n;
                std::this_thread::sleep_for(std::chrono::milliseconds(pause(m_random)));
            }
        });
    }
    // Stops after the burst under way; total() is final then.
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::uint64_t total() const { return m_total; }
    bool failed() const { return m_failed; }

private:
    PtyPair& m_pty;
    std::mt19937 m_random;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::atomic<std::uint64_t> m_total{0};
};

// Reads everything the relay writes to the serial line.
class PtyDrain {
public:
    explicit PtyDrain(PtyPair& pty) : m_pty(pty) {
        m_thread = std::thread([this] {
            for (int i = 0; i < 100000 && !m_stop; ++i) {
                std::string got = m_pty.Read(65536, std::chrono::milliseconds(20));
                std::lock_guard lock(m_mutex);
                m_bytes += got;
            }
        });
    }
    ~PtyDrain() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::string bytes() {
        std::lock_guard lock(m_mutex);
        return m_bytes;
    }

private:
    PtyPair& m_pty;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_bytes;
};

// ---- The relay under test ----

class RobustRelayTest : public RelayTest {
protected:
    // Starts a relay on the pty with its daily log on, as a server on a free
    // port (or as a client of `clientOf`), and connects it.
    void StartRelay(int clientOf = 0, const std::string& extra = {}) {
        m_tcp = clientOf ? clientOf : FreePort();
        std::string ini = "[COM]\r\nPORT=" + m_pty.portPath() + "\r\n[TCPIP]\r\nPORT=" + std::to_string(m_tcp) + "\r\n";
        if (clientOf) ini += "SRV_CLI=CLI\r\nIP=127.0.0.1\r\n";
        Start(ini + "[DATA]\r\nLISTSAVE=1\r\n" + extra);
        Connect();
        ASSERT_TRUE(SerialOpen());
    }
    // Runs the relay until `done` holds or `ms` have passed. Unlike PumpUntil
    // it sleeps while no event comes (looking at `done` every few
    // milliseconds), so that the threads of the test and of the relay get the
    // processor's time.
    template <class Pred>
    bool RunUntil(Pred done, int ms = 10000) {
        Stopwatch t;
        while (!done()) {
            if (t.elapsed() > ms) return false;
            Turn(2);
        }
        return true;
    }
    // Connects `n` more clients, a few at a time so that the relay accepts
    // between the groups, and waits until the relay holds them all.
    void AddClients(std::vector<TcpPeer>& clients, int n) {
        for (int i = 0; i < n; i += 4) {
            const int group = std::min(4, n - i);
            for (int k = 0; k < group; ++k) {
                clients.emplace_back();
                ASSERT_TRUE(clients.back().Connect(m_tcp));
            }
            const int want = Slots() + group;
            ASSERT_TRUE(RunUntil([&] { return Slots() == want; }, 10000)) << Slots() << " of " << want;
        }
    }
    // Lines of the daily log files so far whose text after the time stamp
    // starts with `prefix` (UTF-8), without their stamp, as UTF-8.
    std::vector<std::string> DailyLogStartingWith(const std::string& prefix) { return DailyLogStartingWith({prefix}); }
    // The same for lines that start with any of `prefixes`, in one reading.
    std::vector<std::string> DailyLogStartingWith(std::initializer_list<std::string> prefixes) {
        constexpr std::size_t kStamp = 20;  // "YYYY/MM/DD hh:mm:ss "
        std::vector<std::string> raw;
        for (const auto& prefix : prefixes) raw.push_back(Utf8ToCp932(prefix));
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(m_logDir)) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        std::vector<std::string> found;
        for (const auto& file : files) {
            const std::string bytes = ReadFileBytes(file);
            const std::string_view all(bytes);
            for (std::size_t pos = 0; pos < all.size();) {
                std::size_t end = all.find("\r\n", pos);
                if (end == std::string_view::npos) end = all.size();
                const std::string_view line = all.substr(pos, end - pos);
                const std::string_view text = line.substr(std::min(kStamp, line.size()));
                if (std::any_of(raw.begin(), raw.end(), [&](const std::string& r) { return text.starts_with(r); }))
                    found.push_back(Cp932ToUtf8(text));
                pos = end + 2;
            }
        }
        return found;
    }
    // The log's name of a client's connection: "T=127.0.0.1      (port )".
    static std::string ClientTag(const TcpPeer& peer) {
        std::string port = std::to_string(peer.LocalPort());
        port.resize(std::max<std::size_t>(port.size(), 5), ' ');
        return "T=127.0.0.1      (" + port + ")";
    }

    PtyPair m_pty{PtyPair::Link::Symlink};
    int m_tcp = 0;
};

}  // namespace robust
