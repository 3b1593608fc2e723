#pragma once
// A pseudo-terminal pair that stands in for a serial port in tests: the code
// under test opens the slave (portPath()), the test talks to the other end of
// the line through the master. With a link, portPath() is a symlink of our own
// that points to the slave, so that a test can unplug the port (the master
// closes, the link goes) and plug it in again (a new pair behind the same
// link) - /dev/pts/N itself may be taken by another pair at once.
#include "support/TempDir.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

// The slave's line settings as the kernel keeps them.
struct PtyLineState {
    std::uint32_t outSpeed = 0;
    std::uint32_t inSpeed = 0;
    int dataBits = 0;
    bool parityOn = false;     // PARENB
    bool parityOdd = false;    // PARODD
    bool markSpace = false;    // CMSPAR
    bool twoStopBits = false;  // CSTOPB
    bool xonOutput = false;    // IXON
    bool xoffInput = false;    // IXOFF
    bool inputCheck = false;   // INPCK
    bool parityMarks = false;  // PARMRK
    bool rtsCts = false;       // CRTSCTS

    bool operator==(const PtyLineState&) const = default;
};

class PtyPair {
public:
    // Longest a helper waits unless told otherwise.
    static constexpr std::chrono::milliseconds kDefaultWait{5000};

    enum class Link { None, Symlink };

    // Opens a new pair (and, with Link::Symlink, a link to its slave in a
    // temporary folder). Throws std::runtime_error when that fails.
    explicit PtyPair(Link link = Link::None);
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    // The master's fd (non-blocking); -1 while unplugged.
    int master() const { return m_master; }
    // The slave device of the current pair, /dev/pts/N.
    const std::string& slavePath() const { return m_slave; }
    // The path to open as the port: the link when there is one, else the slave.
    const std::string& portPath() const { return m_link.empty() ? m_slave : m_link; }

    // Closes the master, so that the slave hangs up, and removes the link.
    void Unplug();
    // Opens a new pair and points the link at its new slave.
    void Replug();

    // Writes all of `bytes` to the master; false when they did not all go
    // within `wait` or the write failed.
    bool Write(std::string_view bytes, std::chrono::milliseconds wait = kDefaultWait);
    // Reads from the master until `n` bytes came or `wait` passed; returns what came.
    std::string Read(std::size_t n, std::chrono::milliseconds wait = kDefaultWait);
    // The slave's settings as the kernel keeps them (read through the master,
    // which answers for its slave); false when they cannot be read.
    bool SlaveLine(PtyLineState* state) const;

private:
    void OpenPair();
    void ClosePair();

    std::unique_ptr<TempDir> m_dir;
    std::string m_link;
    std::string m_slave;
    int m_master = -1;
};

// A pattern of `n` bytes that runs through all 256 values, for order checks.
std::string PatternBytes(std::size_t n, std::size_t offset = 0);
