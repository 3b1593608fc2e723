/*
 * Checks how relay settings travel between a section-and-key text file, a RelaySettings value and
 * the form the window's controls can hold. Most tests write exact bytes to a temporary folder,
 * call the load or the save, and compare the result with kFirstStart or Changed() after adjusting
 * the few fields that should differ. The save is also measured against a reference that writes one
 * key at a time: both run on equal folders, and their outcomes and resulting trees must match.
 * Permission tests hand files to an unprivileged user and drop root rights around the save, so the
 * order in which a scene is written, given away and locked matters. Failures are compared through
 * errno, which has to be read directly after the call that set it.
 */
#include "settings/RelaySettings.h"

#include "platform/Profile.h"
#include "support/TempDir.h"
#include "support/WithoutRoot.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <functional>
#include <optional>
#include <ostream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Shows every field when two settings differ.
void PrintTo(const RelaySettings& s, std::ostream* os) {
    *os << "{POS " << s.nXPos << ',' << s.nYPos << ',' << s.nWidth << ',' << s.nHeight << " COM "
        << s.strPortName << ',' << s.strBaudRate << ',' << s.strByteSize << ',' << s.nParity << ','
        << s.nStopBit << ',' << s.nXonXoff << ',' << s.strParityChar << ',' << s.bDtr << ',' << s.bRts
        << " TCPIP " << s.strTcpPort << ',' << (s.bServer ? "server" : "client") << ',' << s.strSavedIp
        << " START " << s.bAutoConnect << ',' << s.bStartIconic << " DATA " << s.bAutoLogSave << ','
        << s.bHexDisp << " SETTING " << s.bLockSettings << " BIND " << s.strBind.value_or("<none>")
        << " LOGMAX " << s.strLogMax.value_or("<none>") << " GATHER " << s.strGather.value_or("<none>")
        << " RFC2217 " << s.strRfc2217.value_or("<none>") << " ALLOW " << s.strAllow.value_or("<none>")
        << " address box " << s.strIpAddr << '}';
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

// The file mixes spellings on purpose: a lower-case section, a lower-case key with blanks around
// its equals sign, and a mixed-case BaudRate. BYTESIZE holds a byte above 0x7F that has to come
// back unchanged, without any conversion of the text.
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

// One file content and its effect. The change is applied to a copy of kFirstStart, so a case names
// only the fields its few lines influence, and each other field is checked against its default.
struct LoadCase {
    const char* name;
    std::string content;
    std::function<void(RelaySettings&)> change;  // what differs from a first start
};

TEST(LoadRelaySettings, ReadsEdgeValuesAsTheRelayExpects) {
    // Numbers are read up to the first character that does not fit: 12px gives 12 and 3x gives 3,
    // while px and on give 0. A key that is present but empty also counts as 0, so DTR= switches
    // DTR off although a missing DTR means 1. Nothing is clipped to the lists at this stage:
    // PARITY=5 stays 5 until AsShownInWindow turns it into -1.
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
    // All cases share one path, so each write has to replace the whole content. Keys left over
    // from the case before would show up as differences from the first-start values.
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
    // Position and size stay 0, the optional keys stay unset and strIpAddr stays empty, so a test
    // that depends on one of these sets it itself. strSavedIp is empty so that an address found in
    // a saved file can only have come from strIpAddr. A stop bit index of -1 stands for a list
    // without selection.
    return RelaySettings{.nXPos = 0, .nYPos = 0, .nWidth = 0, .nHeight = 0,
                         .strPortName = "/dev/ttyUSB0", .strBaudRate = "115200", .strByteSize = "\x82\x56",
                         .nParity = 2, .nStopBit = -1, .nXonXoff = 1, .strParityChar = "*",
                         .bDtr = 0, .bRts = 0, .strTcpPort = "5000", .bServer = false,
                         .strSavedIp = "", .bAutoConnect = 1, .bStartIconic = 1,
                         .bAutoLogSave = 1, .bHexDisp = 1, .bLockSettings = 1, .strBind = {}, .strLogMax = {}};
}

// The round trip starts without a file, so what the load returns comes from this save or from a
// default. As Changed() differs from the defaults in its serial, network and flag fields, a key
// that was not written would be noticed.
TEST(SaveRelaySettings, SavedSettingsLoadBack) {
    TempDir dir;
    const std::string path = dir.file("Marlet1.ini");
    RelaySettings saved = Changed();
    saved.nXPos = -8, saved.nYPos = 30, saved.nWidth = 800, saved.nHeight = 600;
    saved.strIpAddr = "192.168.1.20";
    ASSERT_EQ(SaveRelaySettings(path, saved), SaveOutcome::Saved);

    RelaySettings expected = saved;
    // The save takes the address from strIpAddr, not from strSavedIp, which was empty on the way
    // in. The load then fills both fields from the one IP key, since the settings are in client
    // mode.
    expected.strSavedIp = "192.168.1.20";
    EXPECT_EQ(LoadRelaySettings(path), expected);
}

// Compares the whole file byte for byte, which fixes the order of sections and keys, the CRLF line
// ends and the upper-case names. The optional keys are unset in these settings, so no line for
// them may appear.
TEST(SaveRelaySettings, FreshFileHoldsEveryKeyInOrder) {
    TempDir dir;
    const std::string path = dir.file("Marlet1.ini");
    RelaySettings s = Changed();
    s.nXPos = -10, s.nYPos = 20, s.nWidth = 640, s.nHeight = 480;
    s.bDtr = 0, s.bRts = 1;
    // CONECT and DISABLE are reduced to 0 or 1 when saved: 5 and 2 both become 1 in the expected
    // text, and the 0 for ICON stays 0.
    s.bAutoConnect = 5, s.bStartIconic = 0, s.bLockSettings = 2;  // "1" for any set flag
    s.strIpAddr = "10.0.0.5";
    ASSERT_EQ(SaveRelaySettings(path, s), SaveOutcome::Saved);
    EXPECT_EQ(ReadFileBytes(path),
              "[POS]\r\nXPOS=-10\r\nYPOS=20\r\nWIDTH=640\r\nHEIGHT=480\r\n"
              "[COM]\r\nPORT=/dev/ttyUSB0\r\nBAUDRATE=115200\r\nBYTESIZE=\x82\x56\r\nPARITY=2\r\n"
              "STOPBIT=-1\r\nXONOFF=1\r\nPARITYCHAR=*\r\nDTR=0\r\nRTS=1\r\n"
              "[TCPIP]\r\nPORT=5000\r\nIP=10.0.0.5\r\nSRV_CLI=CLI\r\n"
              "[START]\r\nCONECT=1\r\nICON=0\r\n"
              "[DATA]\r\nLISTSAVE=1\r\nDSPHEX=1\r\n"
              "[SETTING]\r\nDISABLE=1\r\n");
}

// In a new file GATHER closes the COM section, BIND, RFC2217 and ALLOW follow SRV_CLI in that
// order, and LOGMAX closes DATA. There is no IP line, because kFirstStart has an empty address box
// and an empty box writes no address.
TEST(SaveRelaySettings, OptionalKeysTakeTheirPlaces) {
    TempDir dir;
    const std::string path = dir.file("Marlet1.ini");
    RelaySettings s = kFirstStart;
    s.strGather = "20", s.strBind = "127.0.0.1", s.strRfc2217 = "1", s.strAllow = "10.0.0.0/8", s.strLogMax = "5";
    ASSERT_EQ(SaveRelaySettings(path, s), SaveOutcome::Saved);
    EXPECT_EQ(ReadFileBytes(path),
              "[POS]\r\nXPOS=0\r\nYPOS=0\r\nWIDTH=0\r\nHEIGHT=0\r\n"
              "[COM]\r\nPORT=COM6\r\nBAUDRATE=9600\r\nBYTESIZE=8\r\nPARITY=0\r\n"
              "STOPBIT=0\r\nXONOFF=0\r\nPARITYCHAR=?\r\nDTR=1\r\nRTS=1\r\nGATHER=20\r\n"
              "[TCPIP]\r\nPORT=4000\r\nSRV_CLI=SRV\r\nBIND=127.0.0.1\r\nRFC2217=1\r\nALLOW=10.0.0.0/8\r\n"
              "[START]\r\nCONECT=0\r\nICON=0\r\n"
              "[DATA]\r\nLISTSAVE=0\r\nDSPHEX=0\r\nLOGMAX=5\r\n"
              "[SETTING]\r\nDISABLE=0\r\n");
}

// fileIp and loadedIp are kept apart because they differ when the key is missing: the file then
// has no IP at all, yet the load answers with the default 127.0.0.1. An IP that is present but
// empty loads as empty instead.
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
        // A new folder for each case, so that a case without earlier content really starts with no
        // file.
        TempDir dir;
        const std::string path = dir.file("Marlet1.ini");
        if (c.before) {
            ASSERT_TRUE(WriteFileBytes(path, *c.before));
        }
        // These settings are in server mode, so the cases also show that a filled address box is
        // saved whatever the mode is.
        RelaySettings s = kFirstStart;
        s.strIpAddr = c.ipAddr;
        ASSERT_EQ(SaveRelaySettings(path, s), SaveOutcome::Saved);
        // The default text makes a missing key distinguishable from one that is present and empty,
        // which would otherwise both read as an empty string.
        EXPECT_EQ(ProfileGetString("TCPIP", "IP", "<none>", 100, path), c.fileIp);
        EXPECT_EQ(LoadRelaySettings(path).strSavedIp, c.loadedIp);
        // The two checks above would also pass if the old address had been written again, so the
        // bytes of the line are looked for as well.
        if (c.ipAddr.empty() && c.before) {
            EXPECT_NE(ReadFileBytes(path).find("IP = 192.168.0.9 \r\n"), std::string::npos)
                << "the earlier IP line was rewritten";
        }
    }
}

// An unset optional means the key is not in the file, and an empty string means it is there
// without a value. Both states have to survive a load and a save: turning the first into the
// second would add lines to the user's file, and the reverse would lose them.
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
        EXPECT_EQ(SaveRelaySettings(path, loaded), SaveOutcome::Saved);
        const std::string after = ReadFileBytes(path);
        EXPECT_EQ(after.find("BIND") != std::string::npos, c.bind.has_value()) << after;
        EXPECT_EQ(after.find("LOGMAX") != std::string::npos, c.logMax.has_value()) << after;
        // Loading once more shows that the save changed neither the optional keys nor any other
        // field, including those that the short starting file lacked and that were saved with
        // their default values.
        EXPECT_EQ(LoadRelaySettings(path), loaded);
    }
}

// A folder standing at the settings path makes the save fail even for root, so this needs no
// change of rights. The folder has to remain, and a load from it falls back to the first-start
// values.
TEST(SaveRelaySettings, UnwritablePathReportsTheFailure) {
    TempDir dir;
    const std::string path = dir.file("Marlet1.ini");
    ASSERT_TRUE(std::filesystem::create_directory(path));
    RelaySettings s = Changed();
    s.strIpAddr = "10.0.0.5";
    // Cleared first so that the EISDIR checked below must have been set during the save and cannot
    // be left from an earlier call.
    errno = 0;
    EXPECT_EQ(SaveRelaySettings(path, s), SaveOutcome::Failed);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_EQ(LoadRelaySettings(path), kFirstStart);
}

// ---- One batch, the same file as one write per key ---------------------------

namespace fs = std::filesystem;

// A failure is described by the current errno, so this has to be called before anything else that
// might change it.
std::string Outcome(bool written) { return written ? "saved" : "errno " + std::to_string(errno); }

// LeftAlone and WriteProtected have fixed texts, as errno plays no part in them. Saved and Failed
// go to the bool overload, which gives them the same wording as SaveKeyByKey and makes the two
// results comparable as strings.
std::string Outcome(SaveOutcome outcome) {
    if (outcome == SaveOutcome::LeftAlone) return "left alone";
    if (outcome == SaveOutcome::WriteProtected) return "write-protected";
    return Outcome(outcome == SaveOutcome::Saved);
}

// The save as it was made before it was one batch: one ProfileWriteString
// per key, in the relay's order, each tried even after one failed; the
// outcome of the first failure.
std::string SaveKeyByKey(const std::string& path, const RelaySettings& s) {
    // Zero means that no write has failed so far.
    int firstErr = 0;
    const auto write = [&](const char* section, const char* key, const std::string& value) {
        // The write stands first in the condition so that it is carried out even when firstErr is
        // already set. With the operands swapped, the first failure would stop all later keys from
        // being written.
        if (!ProfileWriteString(section, key, value.c_str(), path) && !firstErr) firstErr = errno;
    };
    // Used for CONECT, ICON and DISABLE only. DTR, RTS, LISTSAVE and DSPHEX are written as the
    // number they hold, so a 3 there stays 3 in the file.
    const auto flag = [](int f) { return std::string(f ? "1" : "0"); };
    write("POS", "XPOS", std::to_string(s.nXPos));
    write("POS", "YPOS", std::to_string(s.nYPos));
    write("POS", "WIDTH", std::to_string(s.nWidth));
    write("POS", "HEIGHT", std::to_string(s.nHeight));
    write("COM", "PORT", s.strPortName);
    write("COM", "BAUDRATE", s.strBaudRate);
    write("COM", "BYTESIZE", s.strByteSize);
    write("COM", "PARITY", std::to_string(s.nParity));
    write("COM", "STOPBIT", std::to_string(s.nStopBit));
    write("COM", "XONOFF", std::to_string(s.nXonXoff));
    write("COM", "PARITYCHAR", s.strParityChar);
    write("COM", "DTR", std::to_string(s.bDtr));
    write("COM", "RTS", std::to_string(s.bRts));
    if (s.strGather) write("COM", "GATHER", *s.strGather);
    write("TCPIP", "PORT", s.strTcpPort);
    // Without a space, find returns npos and substr takes the whole text. An empty address box
    // skips the key, which leaves an address already in the file as it is.
    if (!s.strIpAddr.empty()) write("TCPIP", "IP", s.strIpAddr.substr(0, s.strIpAddr.find(' ')));
    write("TCPIP", "SRV_CLI", s.bServer ? "SRV" : "CLI");
    if (s.strBind) write("TCPIP", "BIND", *s.strBind);
    if (s.strRfc2217) write("TCPIP", "RFC2217", *s.strRfc2217);
    if (s.strAllow) write("TCPIP", "ALLOW", *s.strAllow);
    write("START", "CONECT", flag(s.bAutoConnect));
    write("START", "ICON", flag(s.bStartIconic));
    write("DATA", "LISTSAVE", std::to_string(s.bAutoLogSave));
    write("DATA", "DSPHEX", std::to_string(s.bHexDisp));
    if (s.strLogMax) write("DATA", "LOGMAX", *s.strLogMax);
    write("SETTING", "DISABLE", flag(s.bLockSettings));
    // Later writes may have changed errno, so the first failure's value is put back before Outcome
    // reads it.
    errno = firstErr;
    return Outcome(firstErr == 0);
}

// The permission bits of `mode` in octal, as ls and chmod show them.
std::string ModeText(mode_t mode) {
    // The mask keeps at most four octal digits, so the longest text is nine characters and fits
    // with its terminator. Leading zeros fill up to three digits: 0640 becomes "mode 640" and 0
    // becomes "mode 000".
    char text[16];
    std::snprintf(text, sizeof text, "mode %03o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Every name under `dir`, relative to it, with what it holds: a link's
// target, a folder's mark, or a file's permission bits and bytes.
std::map<std::string, std::string> Tree(const std::string& dir) {
    // Permission bits are part of a file's text, so two files with the same bytes but modes 640
    // and 644 count as different.
    std::map<std::string, std::string> seen;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(e.path(), dir).string();
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        if (S_ISLNK(st.st_mode)) seen[name] = "-> " + fs::read_symlink(e.path()).string();
        else if (S_ISDIR(st.st_mode)) seen[name] = "<folder>";
        else seen[name] = ModeText(st.st_mode) + ": " + ReadFileBytes(e.path().string());
    }
    return seen;
}

// A settings file as the user may keep it.
struct FileScene {
    const char* name;
    // Makes what the settings path `path` in `dir` stands for.
    std::function<void(const TempDir& dir, const std::string& path)> make;
    bool folderWithoutRights = false;  // saved by a user who may write the file but make nothing beside it
};

// The returned function owns a copy of the bytes, because it runs long after the argument is gone.
// A failed assertion inside it ends only that function, not the test that called it.
std::function<void(const TempDir&, const std::string&)> FileOf(std::string bytes) {
    return [bytes](const TempDir&, const std::string& path) { ASSERT_TRUE(WriteFileBytes(path, bytes)); };
}

// Brings together what hand editing leaves behind: comment lines, blanks around names and values,
// a quoted number, mixed case, a section the relay does not use, bytes above 0x7F and an empty
// last line. It has to be defined before kScenes, whose entries copy it while the program starts.
const std::string kHandWritten = "; relay settings, edited by hand\r\n"
                                 "[com]\r\n"
                                 "  port =  COM3  \r\n"
                                 "# parity index\r\n"
                                 "Parity=\"2\"\r\n"
                                 "\r\n"
                                 "[Other]\r\n"
                                 "Name=\x83\x65\x83\x58\x83\x67\r\n"
                                 "[POS]\r\n"
                                 "XPOS = 10\r\n"
                                 "\r\n";

// The match begins at the carriage return, so erasing one character leaves the line feed. "A\r\nB"
// matches at index 1 and becomes "A\nB"; the loop ends when no pair is left.
std::string WithLf(std::string text) {
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
    return text;
}

// Each scene is built twice, once in the folder for the key-by-key save and once in that for the
// batch. Link targets are therefore relative: they read the same in both trees and never lead from
// one folder into the other.
const std::vector<FileScene> kScenes = {
    {"missing file", [](const TempDir&, const std::string&) {}},
    {"CRLF file", FileOf(kHandWritten)},
    {"LF file", FileOf(WithLf(kHandWritten))},
    {"file without a final line break", FileOf("[COM]\r\nPORT=COM3\r\n[TCPIP]\r\nPORT=4000")},
    {"missing sections", FileOf("[Other]\nA=1\n")},
    {"a section twice", FileOf("[COM]\r\nPORT=A\r\n[TCPIP]\r\nPORT=1\r\n[Com]\r\nBAUDRATE=2\r\nPORT=B\r\n")},
    {"a key twice", FileOf("[COM]\r\nPORT=A\r\nBAUDRATE=1\r\nport=B\r\n[TCPIP]\r\nIP=1.2.3.4\r\nip=5.6.7.8\r\n")},
    {"a byte-order mark", FileOf("\xEF\xBB\xBF[POS]\r\nXPOS=3\r\n")},
    {"a byte-order mark alone", FileOf("\xEF\xBB\xBF")},
    {"a symbolic link", [](const TempDir& d, const std::string& path) {
         // The real file lies in a subfolder and has mode 0640, so the comparison also covers a
         // target that is not beside the link and its permission bits.
         fs::create_directory(d.file("store"));
         ASSERT_TRUE(WriteFileBytes(d.file("store/real.ini"), kHandWritten));
         ::chmod(d.file("store/real.ini").c_str(), 0640);
         fs::create_symlink("store/real.ini", path);
     }},
    {"a chain of links", [](const TempDir& d, const std::string& path) {
         fs::create_directories(d.file("b"));
         fs::create_directories(d.file("c"));
         ASSERT_TRUE(WriteFileBytes(d.file("c/real.ini"), "[COM]\nPORT=COM3\n"));
         // A relative target is resolved from the folder that holds the link, here b, hence the
         // step up before c. The settings path leads to b/link.ini and from there to c/real.ini.
         fs::create_symlink("../c/real.ini", d.file("b/link.ini"));
         fs::create_symlink("b/link.ini", path);
     }},
    {"a link to a file not made yet", [](const TempDir&, const std::string& path) { fs::create_symlink("new.ini", path); }},
    {"a folder without rights", [](const TempDir& d, const std::string& path) {
         ASSERT_TRUE(WriteFileBytes(path, kHandWritten));
         // When the tests run as root, the save is made as another user, who must own the file to
         // write it with mode 0640.
         if (RunningAsRoot()) {
             ASSERT_EQ(::chown(path.c_str(), kNobodyId, kNobodyId), 0);
         }
         ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
         // The folder loses its write bits last, because an ordinary user could not create the
         // settings file in it afterwards. From here on the file can still be written, but nothing
         // can be made or renamed beside it.
         ASSERT_EQ(::chmod(d.path().c_str(), 0555), 0);
     }, true},
};

// Settings to save, each with something of its own.
struct SaveScene {
    const char* name;
    RelaySettings settings;
};

// The first scene leaves the address box empty, so an IP already in a file must stay. The second
// fills all optional keys, with BIND present but empty, and carries an address with text after a
// space.
std::vector<SaveScene> SaveScenes() {
    RelaySettings server = kFirstStart;
    server.nXPos = -8, server.nYPos = 30, server.nWidth = 800, server.nHeight = 600;
    RelaySettings client = Changed();
    client.strIpAddr = "10.0.0.5 more";
    client.strGather = "20", client.strBind = "", client.strRfc2217 = "1", client.strAllow = "10.0.0.0/8",
    client.strLogMax = "5";
    // Written as it stands, the value would continue on a second line that looks like a section
    // heading. Both ways of saving have to leave out BAUDRATE alone, write the other keys and
    // report the same error.
    client.strBaudRate = "9600\r\n[SETTING]";  // cannot be written: left out
    return {{"server mode, empty address box", server},
            {"client mode with every optional key and a value holding a line break", client}};
}

// Runs each file scene with each set of settings. No expected content is spelled out here: the
// key-by-key save defines what is right, and the batch has to give the same outcome text and the
// same folder.
TEST(SaveRelaySettings, OneBatchGivesTheFileOfOneWritePerKey) {
    for (const FileScene& scene : kScenes) {
        for (const SaveScene& save : SaveScenes()) {
            SCOPED_TRACE(std::string(scene.name) + ", " + save.name);
            TempDir byKey, batch;
            for (const TempDir* dir : {&byKey, &batch}) {
                // Both folders start with equal rights, and others may enter them. The user who
                // takes over from root needs that to reach the settings file.
                ASSERT_EQ(::chmod(dir->path().c_str(), 0755), 0);
                scene.make(*dir, dir->file("Marlet1.ini"));
            }
            const std::string byKeyPath = byKey.file("Marlet1.ini");
            const std::string batchPath = batch.file("Marlet1.ini");
            struct stat was {};
            ::stat(batchPath.c_str(), &was);
            std::optional<std::string> byKeyOutcome, batchOutcome;
            if (scene.folderWithoutRights) {
                byKeyOutcome = RunWithoutRoot([&] { return SaveKeyByKey(byKeyPath, save.settings); });
                // Outcome is called inside the function that is run, so errno becomes text
                // directly after the save and only the finished string has to be handed back.
                batchOutcome = RunWithoutRoot([&] { return Outcome(SaveRelaySettings(batchPath, save.settings)); });
                if (!byKeyOutcome || !batchOutcome) GTEST_SKIP() << "cannot drop rights here";
                struct stat now {};
                ::stat(batchPath.c_str(), &now);
                // The same inode shows that the existing file was written into rather than
                // replaced by a new one, which this folder would not allow.
                EXPECT_EQ(now.st_ino, was.st_ino) << "not rewritten in place";
            } else {
                byKeyOutcome = SaveKeyByKey(byKeyPath, save.settings);
                batchOutcome = Outcome(SaveRelaySettings(batchPath, save.settings));
            }
            EXPECT_EQ(*batchOutcome, *byKeyOutcome);
            EXPECT_EQ(Tree(batch.path()), Tree(byKey.path()));
            // Two saves that both did nothing would also give equal trees, so the batch must have
            // left some content.
            EXPECT_NE(ReadFileBytes(batchPath), "") << "nothing was written";
            for (const TempDir* dir : {&byKey, &batch}) ::chmod(dir->path().c_str(), 0700);  // so that it can be removed
        }
    }
}

// One bad value does not stop the save: the other keys still reach the file, but the outcome is
// Failed with EINVAL. The two values hold a line feed and a carriage return, so each of these
// characters is refused on its own.
TEST(SaveRelaySettings, AKeyThatCannotBeWrittenIsLeftOutAndReported) {
    TempDir dir;
    const std::string path = dir.file("Marlet1.ini");
    RelaySettings s = Changed();
    s.strParityChar = "\n";
    s.strTcpPort = "40\r00";
    errno = 0;
    EXPECT_EQ(SaveRelaySettings(path, s), SaveOutcome::Failed);
    EXPECT_EQ(errno, EINVAL);
    RelaySettings expected = s;
    // There was no file before, so a key that was left out is missing and loads as its default.
    // The port thus comes back as 4000 and the parity character as a question mark.
    expected.strParityChar = kFirstStart.strParityChar;
    expected.strTcpPort = kFirstStart.strTcpPort;
    expected.strSavedIp = kFirstStart.strSavedIp, expected.strIpAddr = kFirstStart.strSavedIp;
    EXPECT_EQ(LoadRelaySettings(path), expected);
}

// ---- A read-only settings file ------------------------------------------------

struct ReadOnlyScene {
    const char* name;
    // Makes the settings path `path` in `dir`, a folder the user may write;
    // returns the file it stands for.
    std::function<std::string(const TempDir& dir, const std::string& path)> make;
    std::string outcome;  // of a save by a user who is not root
};

// Each scene is saved first without root rights and then, where the tests run as root, once more
// with them. A file without write bits must stay as it is both times, but the outcomes differ:
// LeftAlone for the user, WriteProtected for root.
TEST(SaveRelaySettings, LeavesAFileTheUserMayNotWriteAlone) {
    const std::string before = "[COM]\r\nPORT=COM3\r\n";
    // Gives a scene maker for a plain file with the wanted mode. The inner function copies the
    // content and the mode, as it outlives this call.
    const auto file = [before](mode_t mode) {
        return [before, mode](const TempDir&, const std::string& path) {
            WriteFileBytes(path, before);
            // The user who makes the save has to own the file, otherwise mode 0644 would not let
            // that user write and the first scene could not end in "saved".
            if (RunningAsRoot()) ::chown(path.c_str(), kNobodyId, kNobodyId);
            ::chmod(path.c_str(), mode);
            return path;
        };
    };
    const std::vector<ReadOnlyScene> scenes = {
        {"writable file", file(0644), "saved"},
        {"read-only file", file(0444), "left alone"},
        {"link to a read-only file", [before](const TempDir& d, const std::string& path) {
             const std::string real = d.file("real.ini");
             WriteFileBytes(real, before);
             ::chmod(real.c_str(), 0444);
             fs::create_symlink("real.ini", path);
             // The link's target is returned rather than the link, so that the later checks of the
             // mode look at the file that has to stay read-only.
             return real;
         }, "left alone"},
    };
    for (const ReadOnlyScene& scene : scenes) {
        SCOPED_TRACE(scene.name);
        TempDir dir;
        if (RunningAsRoot()) {
            // The user may create files in this folder, so a save could get round the read-only
            // mode by putting a new file in its place. The file's own rights have to prevent that,
            // not those of the folder.
            ASSERT_EQ(::chown(dir.path().c_str(), kNobodyId, kNobodyId), 0);
        }
        const std::string path = dir.file("Marlet1.ini");
        const std::string real = scene.make(dir, path);
        // Taken after the scene is complete, so that any difference found later was made by the
        // save.
        const auto tree = Tree(dir.path());
        const std::optional<std::string> outcome =
            RunWithoutRoot([&] { return Outcome(SaveRelaySettings(path, Changed())); });
        if (!outcome) GTEST_SKIP() << "cannot drop rights here";
        EXPECT_EQ(*outcome, scene.outcome);
        if (scene.outcome == "left alone") {
            EXPECT_EQ(Tree(dir.path()), tree);
        } else {
            EXPECT_EQ(LoadRelaySettings(path).strPortName, Changed().strPortName);
        }
        if (!RunningAsRoot()) continue;
        // Root, who may write any file, leaves one without write bits as it is too.
        const auto before = Tree(dir.path());
        struct stat was {};
        ::stat(real.c_str(), &was);
        const SaveOutcome byRoot = SaveRelaySettings(path, Changed());
        struct stat now {};
        ::stat(real.c_str(), &now);
        EXPECT_EQ(now.st_mode & 07777, was.st_mode & 07777);
        // The two paths differ only in the link scene. A link must still be a link after the save,
        // and a plain file must not have become one.
        EXPECT_TRUE(fs::is_symlink(path) == (real != path));
        if (scene.outcome == "left alone") {
            EXPECT_EQ(byRoot, SaveOutcome::WriteProtected);
            EXPECT_EQ(Tree(dir.path()), before);
        } else {
            EXPECT_EQ(byRoot, SaveOutcome::Saved);
            EXPECT_EQ(LoadRelaySettings(path).strPortName, Changed().strPortName);
        }
    }
}

// ---- TCPIP ALLOW, byte for byte ---------------------------------------------------

TEST(SaveRelaySettings, AllowIsReadWholeAndWrittenBackAsTheFileHoldsIt) {
    const std::string longList = [] {
        std::string list;
        while (list.size() < 30000) list += "10.0.0.1, ";
        return list + "127.0.0.10";
    }();
    // The NUL case passes explicit lengths, since a string built from the literal alone would end
    // at the NUL: 19 bytes for the value and 25 with "ALLOW=" before it. The quoted cases keep
    // blanks and a tab as the value, while the quotes themselves belong only to the line.
    const struct {
        const char* name;
        std::string line;   // the ALLOW line as the file holds it
        std::string value;  // the value read
    } cases[] = {
        {"longer than a text value may be", "ALLOW=" + longList, longList},
        {"a NUL byte", std::string("ALLOW=10.0.0.1\0,127.0.0.1", 25), std::string("10.0.0.1\0,127.0.0.1", 19)},
        {"a carriage return", "ALLOW=10.0.0.1\r127.0.0.1", "10.0.0.1\r127.0.0.1"},
        {"blanks in quotes", "Allow = \"  \" ", "  "},
        {"a tab in quotes", "ALLOW='\t'", "\t"},
        {"empty", "ALLOW=", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("Marlet1.ini");
        ASSERT_TRUE(WriteFileBytes(path, "[TCPIP]\r\nPORT=4000\r\n" + c.line + "\r\n"));
        const RelaySettings loaded = LoadRelaySettings(path);
        EXPECT_EQ(loaded.strAllow, c.value);
        // The settings pass through AsShownInWindow before the save, so the list has to survive
        // that step unchanged as well.
        EXPECT_EQ(SaveRelaySettings(path, AsShownInWindow(loaded)), SaveOutcome::Saved);
        const std::string after = ReadFileBytes(path);
        // The line breaks on both sides make this match the complete line, including its spelling,
        // quotes and trailing blank. The message is cut to 200 bytes so that the long list does
        // not flood the output.
        EXPECT_NE(after.find("\r\n" + c.line + "\r\n"), std::string::npos) << after.substr(0, 200);
        EXPECT_EQ(LoadRelaySettings(path), loaded);
    }
}

// ---- The settings as the window shows them ---------------------------------------

struct ShownCase {
    const char* name;
    std::function<void(RelaySettings&)> set;    // the settings given
    std::function<void(RelaySettings&)> shown;  // how what comes back differs from them
};

TEST(AsShownInWindow, MakesWhatTheControlsCanHold) {
    const auto same = [](RelaySettings&) {};
    // The list cases try values on both sides of each limit: parity keeps 4 but not 5, stop bits
    // keep 2 but not 3, Xon/Xoff keeps 1 but not 2. Whatever lies outside becomes -1, no
    // selection. Check boxes turn any number other than 0 into 1, negative ones included, whereas
    // DISABLE keeps its 7.
    const std::vector<ShownCase> cases = {
        {"empty byte size selects 5", [](auto& s) { s.strByteSize = ""; }, [](auto& s) { s.strByteSize = "5"; }},
        {"byte size 9 stays as typed", [](auto& s) { s.strByteSize = "9"; }, same},
        {"byte size 7x stays as typed", [](auto& s) { s.strByteSize = "7x"; }, same},
        {"CP932 byte size stays as typed", [](auto& s) { s.strByteSize = "\x82\x56\x83\x72"; }, same},
        {"byte size 8 stays", [](auto& s) { s.strByteSize = "8"; }, same},
        {"parity beyond the list", [](auto& s) { s.nParity = 5; }, [](auto& s) { s.nParity = -1; }},
        {"parity without selection stays", [](auto& s) { s.nParity = -1; }, same},
        {"parity on the list's last row stays", [](auto& s) { s.nParity = 4; }, same},
        {"parity far below the list", [](auto& s) { s.nParity = -7; }, [](auto& s) { s.nParity = -1; }},
        {"stop bits beyond the list", [](auto& s) { s.nStopBit = 3; }, [](auto& s) { s.nStopBit = -1; }},
        {"stop bits on the list stay", [](auto& s) { s.nStopBit = 2; }, same},
        {"Xon/Xoff beyond the list", [](auto& s) { s.nXonXoff = 2; }, [](auto& s) { s.nXonXoff = -1; }},
        {"Xon/Xoff on the list stays", [](auto& s) { s.nXonXoff = 1; }, same},
        {"DTR 2 is checked", [](auto& s) { s.bDtr = 2; }, [](auto& s) { s.bDtr = 1; }},
        {"RTS 0 stays", [](auto& s) { s.bRts = 0; }, same},
        {"negative DTR is checked", [](auto& s) { s.bDtr = -1; }, [](auto& s) { s.bDtr = 1; }},
        {"CONECT 3 is checked", [](auto& s) { s.bAutoConnect = 3; }, [](auto& s) { s.bAutoConnect = 1; }},
        {"ICON 3 is checked", [](auto& s) { s.bStartIconic = 3; }, [](auto& s) { s.bStartIconic = 1; }},
        {"LISTSAVE 3 is checked", [](auto& s) { s.bAutoLogSave = 3; }, [](auto& s) { s.bAutoLogSave = 1; }},
        {"DSPHEX 3 is checked", [](auto& s) { s.bHexDisp = 3; }, [](auto& s) { s.bHexDisp = 1; }},
        {"DISABLE has no control and stays", [](auto& s) { s.bLockSettings = 7; }, same},
        {"address box empty in server mode", [](auto& s) { s.bServer = true, s.strIpAddr = "10.0.0.5"; },
         [](auto& s) { s.strIpAddr = ""; }},
        {"address box kept in client mode", [](auto& s) { s.bServer = false, s.strIpAddr = "10.0.0.5 x"; }, same},
        {"texts, position and optional keys stay", [](auto& s) {
             s.nXPos = -8, s.nYPos = 30, s.nWidth = 0, s.nHeight = 600;
             s.strPortName = "", s.strBaudRate = "abc", s.strParityChar = "\x81\x48", s.strTcpPort = "-1";
             s.strSavedIp = "", s.strGather = "99", s.strBind = "x", s.strRfc2217 = "2", s.strAllow = "", s.strLogMax = "-5";
         }, same},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelaySettings given = Changed();
        c.set(given);
        // The expected value starts from the settings given, so the second function names only
        // what the window alters. A case that uses "same" thereby checks that no field changes at
        // all.
        RelaySettings expected = given;
        c.shown(expected);
        EXPECT_EQ(AsShownInWindow(given), expected);
    }
}

// ---- Optional keys as the relay reads them ------------------------------------------

TEST(OptionalKeys, GatherAndRfc2217AreReadAsTheRelayUsesThem) {
    // Only plain digits with a value from 0 to 50 are taken, and leading zeros do no harm: 007
    // gives 7. Everything else gives 50, including a sign, a unit or a number too large for an
    // int. This is stricter than the numeric keys of the load, where 3x counts as 3.
    const std::vector<std::pair<std::optional<std::string>, int>> gathers = {
        {std::nullopt, 50}, {"0", 0}, {"20", 20}, {"50", 50}, {"007", 7}, {"51", 50}, {"-1", 50}, {"+5", 50},
        {"", 50}, {"abc", 50}, {"20ms", 50}, {"99999999999999999999", 50},
    };
    for (const auto& [text, ms] : gathers) EXPECT_EQ(GatherMs(text), ms) << text.value_or("<absent>");
    // Only the exact text "1" switches it on. "01" and "2" leave it off, so the value is compared
    // as text and not as a number.
    const std::vector<std::pair<std::optional<std::string>, bool>> rfc2217 = {
        {std::nullopt, false}, {"0", false}, {"1", true}, {"", false}, {"01", false}, {"yes", false}, {"2", false},
    };
    for (const auto& [text, on] : rfc2217) EXPECT_EQ(Rfc2217On(text), on) << text.value_or("<absent>");
}

}  // namespace
