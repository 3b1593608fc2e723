// The lines the program writes about itself outside the trace log.
#include "app/StatusText.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using std::chrono::milliseconds;

// Neither call passes StartLine's last argument, so no advice in parentheses may follow the port
// name. The first settings never set bServer, which pins server mode as the default.
TEST(StatusText, StartLineNamesInstanceFilesPortAndTcpSide) {
    RelaySettings server;
    server.strPortName = "/dev/ttyUSB0";
    server.strTcpPort = "4001";
    EXPECT_EQ(StartLine("2", "/var/lib/quillon/Marlet2.ini", server),
              "quillon: instance 2 runs without a window: settings /var/lib/quillon/Marlet2.ini, serial port "
              "/dev/ttyUSB0, TCP server on port 4001; connecting");
    RelaySettings client = server;
    client.bServer = false;
    client.strSavedIp = "192.0.2.7";
    // The expected line holds the same name as readable text, so StartLine has to convert the
    // setting's bytes; copying them through unchanged would fail the comparison.
    client.strPortName = "\x83\x7c\x81\x5b\x83\x67";  // ポート in CP932
    EXPECT_EQ(StartLine("lab", "/x/Marletlab.ini", client),
              "quillon: instance lab runs without a window: settings /x/Marletlab.ini, serial port ポート, "
              "TCP client to 192.0.2.7:4001; connecting");
}

TEST(StatusText, UnreadableSettingsSayWhyAndThatTheDefaultsApply) {
    // EFBIG gets wording of the program's own that states the limit, not the system's message for
    // that error.
    EXPECT_EQ(SettingsUnreadableLine("/s/Marlet1.ini", EFBIG),
              "quillon: cannot read the settings file /s/Marlet1.ini (it is larger than 16 MiB); starting with the "
              "default settings");
    // Other errors, such as this one, show the system's message, so the expected text relies on an
    // untranslated locale.
    EXPECT_EQ(SettingsUnreadableLine("/s/Marlet1.ini", EISDIR),
              "quillon: cannot read the settings file /s/Marlet1.ini (Is a directory); starting with the default "
              "settings");
}

TEST(StatusText, StartLineSaysHowToChooseAPortThatIsTheDefaultOrNotFound) {
    // Left untouched, because the expected COM6 and 4000 are the defaults of RelaySettings.
    RelaySettings s;
    const std::string head = "quillon: instance 1 runs without a window: settings /s/Marlet1.ini, serial port COM6";
    const std::string tail = ", TCP server on port 4000; connecting";
    const std::string advice = ": choose the port with --serial PATH or PORT= in [COM] of the settings file)";
    // The first flag marks the port as the default, the second as not found. With both set the
    // reasons are joined by a comma, and the advice, whose text closes the parenthesis, comes
    // once.
    EXPECT_EQ(StartLine("1", "/s/Marlet1.ini", s, {true, true}), head + " (the default, not found" + advice + tail);
    EXPECT_EQ(StartLine("1", "/s/Marlet1.ini", s, {true, false}), head + " (the default" + advice + tail);
    EXPECT_EQ(StartLine("1", "/s/Marlet1.ini", s, {false, true}), head + " (not found" + advice + tail);
    // A bind address goes in front of the port number; without one the line names the port alone.
    s.strBind = "127.0.0.1";
    EXPECT_EQ(StartLine("1", "/s/Marlet1.ini", s), head + ", TCP server on 127.0.0.1 port 4000; connecting");
}

// Byte counts are expected only with at least one connection, and a serial or TCP error replaces
// the plain state word. A pause of 1500 ms must read "2 s", so a fraction of a second is not cut
// off.
TEST(StatusText, ServiceStatusNamesTheStateBothSidesConnectionsAndTheNextTry) {
    using Serial = RelayStatus::Serial;
    RelaySettings server;
    server.strPortName = "/dev/ttyUSB0";
    // Each case keeps a reference to its settings, so both objects must outlive the table.
    RelaySettings client = server;
    client.bServer = false;
    client.strSavedIp = "192.0.2.7";
    const std::string missing = "RS232C Open Error(No such file or directory)";
    struct Case {
        RelayStatus status;
        const RelaySettings& settings;
        std::optional<milliseconds> next;
        std::string expected;
    } cases[] = {
        {{Serial::Open, "", true, "", 0}, server, std::nullopt,
         "up, 0 connections; serial port /dev/ttyUSB0 open; TCP server on port 4000 listening"},
        {{Serial::Open, "", true, "", 1, 12, 3400}, client, std::nullopt,
         "up, 1 connection (12 bytes in, 3400 out); serial port /dev/ttyUSB0 open; TCP client to 192.0.2.7:4000 connected"},
        // A pause left from before does not show while up.
        {{Serial::Open, "", true, "", 100}, server, milliseconds(4000),
         "up, 100 connections (0 bytes in, 0 out); serial port /dev/ttyUSB0 open; TCP server on port 4000 listening"},
        {{Serial::Closed, missing, false, "", 0}, server, milliseconds(8000),
         "down, 0 connections, next try in 8 s; serial port /dev/ttyUSB0: " + missing +
             "; TCP server on port 4000 closed"},
        {{Serial::Closed, "", false, "Address already in use", 0}, server, milliseconds(1500),
         "down, 0 connections, next try in 2 s; serial port /dev/ttyUSB0 closed; TCP server on port 4000: "
         "Address already in use"},
        {{Serial::Closed, "", false, "", 0}, server, std::nullopt,
         "down, 0 connections; serial port /dev/ttyUSB0 closed; TCP server on port 4000 closed"},
        {{Serial::Reopening, "RS232C Read Error(Input/output error)", true, "", 2}, server, std::nullopt,
         "reopening, 2 connections (0 bytes in, 0 out); serial port /dev/ttyUSB0 reopening after RS232C Read Error(Input/output error); "
         "TCP server on port 4000 listening"},
    };
    for (const auto& c : cases) EXPECT_EQ(ServiceStatusText(c.status, c.settings, c.next), c.expected);
}

}  // namespace
