// The lines the program writes about itself outside the trace log.
#include "app/StatusText.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using std::chrono::milliseconds;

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
    client.strPortName = "\x83\x7c\x81\x5b\x83\x67";  // ポート in CP932
    EXPECT_EQ(StartLine("lab", "/x/Marletlab.ini", client),
              "quillon: instance lab runs without a window: settings /x/Marletlab.ini, serial port ポート, "
              "TCP client to 192.0.2.7:4001; connecting");
}

TEST(StatusText, UnreadableSettingsSayWhyAndThatTheDefaultsApply) {
    EXPECT_EQ(SettingsUnreadableLine("/s/Marlet1.ini", EFBIG),
              "quillon: cannot read the settings file /s/Marlet1.ini (it is larger than 16 MiB); starting with the "
              "default settings");
    EXPECT_EQ(SettingsUnreadableLine("/s/Marlet1.ini", EISDIR),
              "quillon: cannot read the settings file /s/Marlet1.ini (Is a directory); starting with the default "
              "settings");
}

TEST(StatusText, ServiceStatusTellsUpOrDownConnectionsAndTheNextTry) {
    struct Case {
        bool up;
        int links;
        std::optional<milliseconds> next;
        const char* expected;
    } cases[] = {
        {true, 0, std::nullopt, "up, 0 connections"},
        {true, 1, std::nullopt, "up, 1 connection"},
        {true, 100, milliseconds(4000), "up, 100 connections"},
        {false, 0, milliseconds(4000), "down, 0 connections, next try in 4 s"},
        {false, 0, milliseconds(1500), "down, 0 connections, next try in 2 s"},
        {false, 0, std::nullopt, "down, 0 connections"},
    };
    for (const auto& c : cases) EXPECT_EQ(ServiceStatusText(c.up, c.links, c.next), c.expected);
}

}  // namespace
