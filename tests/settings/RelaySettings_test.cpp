#include "settings/RelaySettings.h"

#include "platform/Profile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

// Shows every field when two settings differ.
void PrintTo(const RelaySettings& s, std::ostream* os) {
    *os << "{POS " << s.nXPos << ',' << s.nYPos << ',' << s.nWidth << ',' << s.nHeight << " COM "
        << s.strPortName << ',' << s.strBaudRate << ',' << s.strByteSize << ',' << s.nParity << ','
        << s.nStopBit << ',' << s.nXonXoff << ',' << s.strParityChar << ',' << s.bDtr << ',' << s.bRts
        << " TCPIP " << s.strTcpPort << ',' << (s.bServer ? "server" : "client") << ',' << s.strSavedIp
        << " START " << s.bAutoConnect << ',' << s.bStartIconic << " DATA " << s.bAutoLogSave << ','
        << s.bHexDisp << " SETTING " << s.bLockSettings << " BIND " << s.strBind.value_or("<none>")
        << " LOGMAX " << s.strLogMax.value_or("<none>") << '}';
}

namespace {

// The settings of a first start, as the relay documents them.
const RelaySettings kFirstStart{.nXPos = 0, .nYPos = 0, .nWidth = 0, .nHeight = 0,
                                .strPortName = "COM6", .strBaudRate = "9600", .strByteSize = "8",
                                .nParity = 0, .nStopBit = 0, .nXonXoff = 0, .strParityChar = "?",
                                .bDtr = 1, .bRts = 1, .strTcpPort = "4000", .bServer = true,
                                .strSavedIp = "127.0.0.1", .bAutoConnect = 0, .bStartIconic = 0,
                                .bAutoLogSave = 0, .bHexDisp = 0, .bLockSettings = 0, .strBind = {}, .strLogMax = {}};

TEST(LoadRelaySettings, NoFileGivesEveryDefault) {
    TempDir dir;
    EXPECT_EQ(LoadRelaySettings(dir.file("Marlet1.ini")), kFirstStart);
}

TEST(LoadRelaySettings, FullFileGivesEveryValue) {
    TempDir dir;
    const std::string path = dir.file("Marlet1.ini");
    ASSERT_TRUE(WriteFileBytes(path,
                               "[POS]\r\nXPOS=-8\r\nYPOS=30\r\nWIDTH=800\r\nHEIGHT=600\r\n"
                               "[com]\r\nport = /dev/ttyS1\r\nBaudRate=115200\r\nBYTESIZE=\x82\x56\r\n"
                               "PARITY=2\r\nSTOPBIT=1\r\nXONOFF=1\r\nPARITYCHAR=*\r\nDTR=0\r\nRTS=0\r\n"
                               "[TCPIP]\r\nPORT=5000\r\nSRV_CLI=CLI\r\nIP=192.168.1.20\r\n"
                               "[START]\r\nCONECT=1\r\nICON=1\r\n"
                               "[DATA]\r\nLISTSAVE=1\r\nDSPHEX=1\r\n"
                               "[SETTING]\r\nDISABLE=1\r\n"));
    const RelaySettings expected{.nXPos = -8, .nYPos = 30, .nWidth = 800, .nHeight = 600,
                                 .strPortName = "/dev/ttyS1", .strBaudRate = "115200",
                                 .strByteSize = "\x82\x56", .nParity = 2, .nStopBit = 1, .nXonXoff = 1,
                                 .strParityChar = "*", .bDtr = 0, .bRts = 0, .strTcpPort = "5000",
                                 .bServer = false, .strSavedIp = "192.168.1.20", .bAutoConnect = 1,
                                 .bStartIconic = 1, .bAutoLogSave = 1, .bHexDisp = 1, .bLockSettings = 1, .strBind = {}, .strLogMax = {},
                                 .strGather = {}, .strRfc2217 = {}, .strAllow = {}, .strIpAddr = "192.168.1.20"};
    EXPECT_EQ(LoadRelaySettings(path), expected);
}

struct LoadCase {
    const char* name;
    std::string content;
    std::function<void(RelaySettings&)> change;  // what differs from a first start
};

TEST(LoadRelaySettings, ReadsEdgeValuesAsTheRelayExpects) {
    const std::vector<LoadCase> cases = {
        {"SRV_CLI in lower case is client", "[TCPIP]\r\nSRV_CLI=srv\r\n",
         [](auto& s) { s.bServer = false, s.strIpAddr = s.strSavedIp; }},
        {"empty SRV_CLI is client", "[TCPIP]\r\nSRV_CLI=\r\n", [](auto& s) { s.bServer = false, s.strIpAddr = s.strSavedIp; }},
        {"SRV_CLI with blanks and quotes is server", "[TCPIP]\r\nSRV_CLI = \"SRV\" \r\n", [](auto&) {}},
        {"empty IP stays empty", "[TCPIP]\r\nIP=\r\n", [](auto& s) { s.strSavedIp = ""; }},
        {"empty serial port name stays empty", "[COM]\r\nPORT=\r\n", [](auto& s) { s.strPortName = ""; }},
        {"parity index beyond the list", "[COM]\r\nPARITY=5\r\n", [](auto& s) { s.nParity = 5; }},
        {"lists without selection", "[COM]\r\nPARITY=-1\r\nSTOPBIT=-1\r\nXONOFF=-1\r\n",
         [](auto& s) { s.nParity = s.nStopBit = s.nXonXoff = -1; }},
        {"empty DTR is off, not the default", "[COM]\r\nDTR=\r\n", [](auto& s) { s.bDtr = 0; }},
        {"RTS without digits is off", "[COM]\r\nRTS=on\r\n", [](auto& s) { s.bRts = 0; }},
        {"flags keep the number read", "[START]\r\nCONECT=2\r\n[DATA]\r\nDSPHEX=3x\r\n",
         [](auto& s) { s.bAutoConnect = 2, s.bHexDisp = 3; }},
        {"size not applied when WIDTH is 0", "[POS]\r\nWIDTH=0\r\nHEIGHT=300\r\n",
         [](auto& s) { s.nHeight = 300; }},
        {"position read as far as it goes", "[POS]\r\nXPOS=12px\r\nYPOS=px\r\n", [](auto& s) { s.nXPos = 12; }},
    };
    TempDir dir;
    const std::string path = dir.file("Marlet1.ini");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFileBytes(path, c.content));
        RelaySettings expected = kFirstStart;
        c.change(expected);
        EXPECT_EQ(LoadRelaySettings(path), expected);
    }
}

// Settings unlike a first start in every field, in client mode.
RelaySettings Changed() {
    return RelaySettings{.nXPos = 0, .nYPos = 0, .nWidth = 0, .nHeight = 0,
                         .strPortName = "/dev/ttyUSB0", .strBaudRate = "115200", .strByteSize = "\x82\x56",
                         .nParity = 2, .nStopBit = -1, .nXonXoff = 1, .strParityChar = "*",
                         .bDtr = 0, .bRts = 0, .strTcpPort = "5000", .bServer = false,
                         .strSavedIp = "", .bAutoConnect = 1, .bStartIconic = 1,
                         .bAutoLogSave = 1, .bHexDisp = 1, .bLockSettings = 1, .strBind = {}, .strLogMax = {}};
}

TEST(SaveRelaySettings, SavedSettingsLoadBack) {
    TempDir dir;
    const std::string path = dir.file("Marlet1.ini");
    const RelaySettings saved = Changed();
    SaveRelaySettings(path, WindowRect{-8, 30, 792, 630}, saved, "192.168.1.20");

    RelaySettings expected = saved;
    expected.nXPos = -8, expected.nYPos = 30, expected.nWidth = 800, expected.nHeight = 600;
    expected.strSavedIp = expected.strIpAddr = "192.168.1.20";
    EXPECT_EQ(LoadRelaySettings(path), expected);
}

TEST(SaveRelaySettings, FreshFileHoldsEveryKeyInOrder) {
    TempDir dir;
    const std::string path = dir.file("Marlet1.ini");
    RelaySettings s = Changed();
    s.bDtr = 0, s.bRts = 1;
    s.bAutoConnect = 5, s.bStartIconic = 0, s.bLockSettings = 2;  // "1" for any set flag
    SaveRelaySettings(path, WindowRect{-10, 20, 630, 500}, s, "10.0.0.5");
    EXPECT_EQ(ReadFileBytes(path),
              "[POS]\r\nXPOS=-10\r\nYPOS=20\r\nWIDTH=640\r\nHEIGHT=480\r\n"
              "[COM]\r\nPORT=/dev/ttyUSB0\r\nBAUDRATE=115200\r\nBYTESIZE=\x82\x56\r\nPARITY=2\r\n"
              "STOPBIT=-1\r\nXONOFF=1\r\nPARITYCHAR=*\r\nDTR=0\r\nRTS=1\r\n"
              "[TCPIP]\r\nPORT=5000\r\nIP=10.0.0.5\r\nSRV_CLI=CLI\r\n"
              "[START]\r\nCONECT=1\r\nICON=0\r\n"
              "[DATA]\r\nLISTSAVE=1\r\nDSPHEX=1\r\n"
              "[SETTING]\r\nDISABLE=1\r\n");
}

struct IpCase {
    const char* name;
    std::optional<std::string> before;  // the file before the save; nothing: no file
    std::string ipAddr;                 // the address field at exit
    std::string fileIp;                 // IP in the file after the save; "<none>" when absent
    std::string loadedIp;
};

TEST(SaveRelaySettings, SavesTheAddressUpToItsFirstSpace) {
    const std::string earlier = "[TCPIP]\r\nIP = 192.168.0.9 \r\n";
    const std::vector<IpCase> cases = {
        {"plain address", std::nullopt, "10.0.0.5", "10.0.0.5", "10.0.0.5"},
        {"text after a space dropped", std::nullopt, "10.0.0.5 more", "10.0.0.5", "10.0.0.5"},
        {"leading space leaves nothing", earlier, " 10.0.0.5", "", ""},
        {"empty field keeps the earlier address", earlier, "", "192.168.0.9", "192.168.0.9"},
        {"empty field writes no address", std::nullopt, "", "<none>", "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("Marlet1.ini");
        if (c.before) {
            ASSERT_TRUE(WriteFileBytes(path, *c.before));
        }
        SaveRelaySettings(path, WindowRect{}, kFirstStart, c.ipAddr);
        EXPECT_EQ(ProfileGetString("TCPIP", "IP", "<none>", 100, path), c.fileIp);
        EXPECT_EQ(LoadRelaySettings(path).strSavedIp, c.loadedIp);
        if (c.ipAddr.empty() && c.before) {
            EXPECT_NE(ReadFileBytes(path).find("IP = 192.168.0.9 \r\n"), std::string::npos)
                << "the earlier IP line was rewritten";
        }
    }
}

TEST(SaveRelaySettings, OptionalKeysAreWrittenBackOnlyWhereTheFileHasThem) {
    struct Case {
        const char* name;
        std::string before;
        std::optional<std::string> bind, logMax;
    };
    const std::vector<Case> cases = {
        {"absent", "[TCPIP]\r\nPORT=4000\r\n", std::nullopt, std::nullopt},
        {"present", "[TCPIP]\r\nBIND=127.0.0.1\r\n[DATA]\r\nLOGMAX=5\r\n", "127.0.0.1", "5"},
        {"present and empty", "[TCPIP]\r\nBIND=\r\n[DATA]\r\nLOGMAX=\r\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("Marlet1.ini");
        ASSERT_TRUE(WriteFileBytes(path, c.before));
        const RelaySettings loaded = LoadRelaySettings(path);
        EXPECT_EQ(loaded.strBind, c.bind);
        EXPECT_EQ(loaded.strLogMax, c.logMax);
        EXPECT_TRUE(SaveRelaySettings(path, WindowRect{}, loaded, ""));
        const std::string after = ReadFileBytes(path);
        EXPECT_EQ(after.find("BIND") != std::string::npos, c.bind.has_value()) << after;
        EXPECT_EQ(after.find("LOGMAX") != std::string::npos, c.logMax.has_value()) << after;
        EXPECT_EQ(LoadRelaySettings(path), loaded);
    }
}

TEST(SaveRelaySettings, UnwritablePathReportsTheFailure) {
    TempDir dir;
    const std::string path = dir.file("Marlet1.ini");
    ASSERT_TRUE(std::filesystem::create_directory(path));
    errno = 0;
    EXPECT_FALSE(SaveRelaySettings(path, WindowRect{1, 2, 3, 4}, Changed(), "10.0.0.5"));
    EXPECT_NE(errno, 0);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(LoadRelaySettings(path), kFirstStart);
}

}  // namespace
