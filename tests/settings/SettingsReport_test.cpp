/*
 * Feeds small settings files to SettingsReport and compares the lines it gives with the expected
 * ones, whole and in order. The table tests go through ExpectReports to ReportOn, which writes the
 * content to a file, cuts the start that names the file off each line and hands back the rest. The
 * tests on a saved, a missing and an unreadable file call SettingsReport directly, as they need a
 * file that ReportOn does not make.
 */
#include "settings/SettingsReport.h"

#include "settings/RelaySettings.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// One row of a table. An empty `expected` is a claim too: the file must pass without a line. Such
// rows often sit beside a refused neighbour, as GATHER=50 does beside GATHER=51.
struct ReportCase {
    std::string content;              // the settings file
    std::vector<std::string> expected;  // the report's lines, each without "quillon: <file>" and a blank after it
};

// The report on a file of `content`, each line without "quillon: <file>" and
// the blank after it.
std::vector<std::string> ReportOn(const std::string& content, const AllowProblems& allow = {}) {
    TempDir dir;
    const std::string path = dir.file("Marlet1.ini");
    // The rows count on the bytes going in unchanged: some hold a NUL, bare CRs or bytes that are
    // not UTF-8. EXPECT and not ASSERT, because ASSERT returns without a value and so needs a void
    // function.
    EXPECT_TRUE(WriteFileBytes(path, content));
    std::vector<std::string> lines = SettingsReport(path, allow);
    // The path lies in a temporary folder, so the tables cannot spell it out; it is checked and
    // cut off here.
    const std::string prefix = "quillon: " + path;
    for (std::string& line : lines) {
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        line.erase(0, prefix.size() + (line.compare(prefix.size(), 1, " ") == 0 ? 1 : 0));
    }
    return lines;
}

using Lines = std::vector<std::string>;

void ExpectReports(const std::vector<ReportCase>& cases) {
    for (const auto& c : cases) {
        // The comparisons below all fail at the same source line; the trace adds the content of
        // the row that failed.
        SCOPED_TRACE(c.content);
        EXPECT_EQ(ReportOn(c.content), c.expected);
    }
}

// The rows come in groups by key and pin down limits from both sides: a PORT of 63 bytes passes,
// one of 64 is reported. STOPBIT=1 is judged together with BYTESIZE: it is refused with 8 data
// bits, which also count when the key is absent, and passes with 5. An empty BYTESIZE selects 5
// data bits, so there only BYTESIZE itself gives a line.
TEST(SettingsReport, TellsHowTheRelayReadsEachBadSerialValue) {
    // Ending shared by the BAUDRATE and BYTESIZE rows whose value is read as 0, which cannot be
    // connected with.
    const std::string refused = " and connecting will fail";
    // Section and key match in either case, and quotes around a value are dropped: baudrate =
    // "9600x" is reported as BAUDRATE=9600x. A number too large for BAUDRATE is read as
    // 4294967295, the largest unsigned 32-bit value. The two bytes of the second PARITYCHAR row
    // come out as three, because the report converts the file's text to UTF-8.
    ExpectReports({
        {"[COM]\nPORT=\n", {"[COM] PORT=: empty; connecting will fail"}},
        {"[COM]\nPORT=" + std::string(64, 'x') + "\n",
         {"[COM] PORT=" + std::string(64, 'x') + ": longer than 63 bytes; the relay uses its first 63"}},
        {"[COM]\nPORT=" + std::string(63, 'x') + "\n", {}},
        {"[COM]\nBAUDRATE=abc\n", {"[COM] BAUDRATE=abc: not a number; the relay reads 0" + refused}},
        {"[COM]\nBAUDRATE=\n", {"[COM] BAUDRATE=: empty; the relay reads 0" + refused}},
        {"[COM]\nBAUDRATE=-9600\n", {"[COM] BAUDRATE=-9600: not a number; the relay reads 0" + refused}},
        {"[COM]\nBAUDRATE=9600x\n", {"[COM] BAUDRATE=9600x: not a plain number; the relay reads 9600"}},
        {"[COM]\nBAUDRATE=0\n", {"[COM] BAUDRATE=0: zero is not a baud rate; connecting will fail"}},
        {"[COM]\nBAUDRATE=99999999999\n", {"[COM] BAUDRATE=99999999999: out of range; the relay reads 4294967295"}},
        {"[com]\nbaudrate = \"9600x\"\n", {"[COM] BAUDRATE=9600x: not a plain number; the relay reads 9600"}},
        {"[COM]\nBYTESIZE=9\n", {"[COM] BYTESIZE=9: only 5 to 8 data bits are accepted; connecting will fail"}},
        {"[COM]\nBYTESIZE=abc\n", {"[COM] BYTESIZE=abc: not a number; the relay reads 0" + refused}},
        {"[COM]\nBYTESIZE=8x\n", {"[COM] BYTESIZE=8x: not a plain number; the relay reads 8"}},
        {"[COM]\nBYTESIZE=\n", {"[COM] BYTESIZE=: empty; the window selects 5 data bits"}},
        {"[COM]\nPARITY=5\n",
         {"[COM] PARITY=5: not on the list 0 to 4; the window shows no selection, so connecting will fail"}},
        {"[COM]\nPARITY=-1\n",
         {"[COM] PARITY=-1: not on the list 0 to 4; the window shows no selection, so connecting will fail"}},
        {"[COM]\nPARITY=2x\n", {"[COM] PARITY=2x: not a plain number; the relay reads 2"}},
        {"[COM]\nPARITY=5x\n",
         {"[COM] PARITY=5x: not a plain number; the relay reads 5 and the window shows no selection, so connecting "
          "will fail"}},
        {"[COM]\nPARITY=\n", {"[COM] PARITY=: empty; the relay reads 0"}},
        {"[COM]\nSTOPBIT=3\n",
         {"[COM] STOPBIT=3: not on the list 0 to 2; the window shows no selection, so connecting will fail"}},
        {"[COM]\nSTOPBIT=1\n",
         {"[COM] STOPBIT=1: 1.5 stop bits need 5 data bits, and BYTESIZE gives 8; connecting will fail"}},
        {"[COM]\nBYTESIZE=7\nSTOPBIT=1x\n",
         {"[COM] STOPBIT=1x: not a plain number; the relay reads 1 and connecting will fail"}},
        {"[COM]\nBYTESIZE=5\nSTOPBIT=1\n", {}},
        {"[COM]\nBYTESIZE=\nSTOPBIT=1\n", {"[COM] BYTESIZE=: empty; the window selects 5 data bits"}},
        {"[COM]\nXONOFF=2\n",
         {"[COM] XONOFF=2: not on the list 0 to 1; the window shows no selection, so Xon/Xoff is on"}},
        {"[COM]\nXONOFF=-1\n",
         {"[COM] XONOFF=-1: not on the list 0 to 1; the window shows no selection, so Xon/Xoff is on"}},
        {"[COM]\nPARITYCHAR=**\n", {"[COM] PARITYCHAR=**: longer than one byte; only its first byte is used"}},
        {"[COM]\nPARITYCHAR=\x81\x48\n",
         {"[COM] PARITYCHAR=\xEF\xBC\x9F: longer than one byte; only its first byte is used"}},
        {"[COM]\nPARITYCHAR=\n", {}},
        {"[COM]\nDTR=on\n", {"[COM] DTR=on: not 0 or 1; the relay reads it as off"}},
        {"[COM]\nRTS=2\n", {"[COM] RTS=2: not 0 or 1; the relay reads it as on"}},
        {"[COM]\nDTR=\n", {"[COM] DTR=: not 0 or 1; the relay reads it as off"}},
        {"[COM]\nGATHER=abc\n", {"[COM] GATHER=abc: not a whole number from 0 to 50; the default 50 ms is used"}},
        {"[COM]\nGATHER=-1\n", {"[COM] GATHER=-1: not a whole number from 0 to 50; the default 50 ms is used"}},
        {"[COM]\nGATHER=51\n", {"[COM] GATHER=51: not a whole number from 0 to 50; the default 50 ms is used"}},
        {"[COM]\nGATHER=\n", {"[COM] GATHER=: not a whole number from 0 to 50; the default 50 ms is used"}},
        {"[COM]\nGATHER=0\n", {}},
        {"[COM]\nGATHER=50\n", {}},
    });
}

// Here the sign matters: XPOS=-8 is a plain number, while BAUDRATE=-9600 above is not, and HEIGHT
// stops at 2147483647, the largest signed 32-bit value. An empty IP is reported only where
// SRV_CLI=CLI is written out. For the switches of [START], [DATA] and [SETTING], a number other
// than 0, such as 2 or -1, reads as on and a word reads as off.
TEST(SettingsReport, TellsHowTheRelayReadsEachOtherBadValue) {
    // Keys match in either case, but the value of SRV_CLI does not: "srv" is neither SRV nor CLI.
    // A file with two bad values gives two lines, as the CONECT and ICON row shows.
    ExpectReports({
        {"[POS]\nXPOS=12px\n", {"[POS] XPOS=12px: not a plain number; the relay reads 12"}},
        {"[POS]\nYPOS=px\n", {"[POS] YPOS=px: not a number; the relay reads 0"}},
        {"[POS]\nWIDTH=\n", {"[POS] WIDTH=: empty; the relay reads 0"}},
        {"[POS]\nHEIGHT=99999999999\n", {"[POS] HEIGHT=99999999999: out of range; the relay reads 2147483647"}},
        {"[POS]\nXPOS=-8\nYPOS=007\n", {}},
        {"[TCPIP]\nPORT=4000x\n", {"[TCPIP] PORT=4000x: not a plain number; the relay reads 4000"}},
        {"[TCPIP]\nPORT=abc\n", {"[TCPIP] PORT=abc: not a number; the relay reads 0 and connecting will fail"}},
        {"[TCPIP]\nPORT=70000\n", {"[TCPIP] PORT=70000: not a port from 1 to 65535; connecting will fail"}},
        {"[TCPIP]\nPORT=0\n", {"[TCPIP] PORT=0: not a port from 1 to 65535; connecting will fail"}},
        {"[TCPIP]\nSRV_CLI=srv\n", {"[TCPIP] SRV_CLI=srv: neither SRV nor CLI; the relay works in client mode"}},
        {"[TCPIP]\nSRV_CLI=\n", {"[TCPIP] SRV_CLI=: neither SRV nor CLI; the relay works in client mode"}},
        {"[TCPIP]\nSRV_CLI=CLI\nIP=\n", {"[TCPIP] IP=: empty; connecting in client mode will fail"}},
        {"[TCPIP]\nSRV_CLI=SRV\nIP=\n", {}},
        {"[TCPIP]\nIP=\n", {}},
        {"[TCPIP]\nBIND=localhost\n", {"[TCPIP] BIND=localhost: not a dotted IPv4 address; connecting will fail"}},
        {"[TCPIP]\nBIND=10.0.0\n", {"[TCPIP] BIND=10.0.0: not a dotted IPv4 address; connecting will fail"}},
        {"[TCPIP]\nBIND=\n", {}},
        {"[TCPIP]\nBIND=127.0.0.1\n", {}},
        {"[TCPIP]\nRFC2217=yes\n", {"[TCPIP] RFC2217=yes: not 0 or 1; RFC 2217 (Telnet Com Port Control) stays off"}},
        {"[TCPIP]\nRFC2217=0\n", {}},
        {"[START]\nCONECT=2\nICON=on\n",
         {"[START] CONECT=2: not 0 or 1; the relay reads it as on", "[START] ICON=on: not 0 or 1; the relay reads it as off"}},
        {"[DATA]\nLISTSAVE=-1\nDSPHEX=x\n",
         {"[DATA] LISTSAVE=-1: not 0 or 1; the relay reads it as on", "[DATA] DSPHEX=x: not 0 or 1; the relay reads it as off"}},
        {"[DATA]\nLOGMAX=10MB\n", {"[DATA] LOGMAX=10MB: not a plain number; the relay reads 10 MB"}},
        {"[DATA]\nLOGMAX=abc\n", {"[DATA] LOGMAX=abc: not a number; the daily log file has no size limit"}},
        {"[DATA]\nLOGMAX=-5\n", {"[DATA] LOGMAX=-5: negative; the daily log file has no size limit"}},
        {"[DATA]\nLOGMAX=\n", {"[DATA] LOGMAX=: empty; the daily log file has no size limit"}},
        {"[DATA]\nLOGMAX=0\n", {}},
        {"[DATA]\nLOGMAX=5\n", {}},
        {"[SETTING]\nDISABLE=yes\n", {"[SETTING] DISABLE=yes: not 0 or 1; the relay reads it as off"}},
        // A header right after a byte-order mark counts.
        {"\xEF\xBB\xBF[SETTING]\r\nDISABLE=2\r\n", {"[SETTING] DISABLE=2: not 0 or 1; the relay reads it as on"}},
    });
}

// A key is unknown only within a section that the relay reads, and the section's name must match
// in full: [Other] and [COMX] give no line, whatever they hold. The last row fixes the order as
// the report's own, not the file's: [COM] comes before [TCPIP] and BAUDRATE before PARITY, though
// the file has both pairs the other way round.
TEST(SettingsReport, NamesUnknownKeysOfTheSectionsTheRelayReads) {
    ExpectReports({
        {"[COM]\nBAUDRTE=9600\nbaudrate=9600\n", {"[COM] BAUDRTE=9600: unknown key; the relay ignores it"}},
        {"[pos]\nX=1\n[TCPIP]\nADRESS=\"10.0.0.1\"\n[START]\nCONNECT=1\n[DATA]\nLOGMAXX=5\n[SETTING]\nLOCK=1\n",
         {"[POS] X=1: unknown key; the relay ignores it", "[TCPIP] ADRESS=10.0.0.1: unknown key; the relay ignores it",
          "[START] CONNECT=1: unknown key; the relay ignores it", "[DATA] LOGMAXX=5: unknown key; the relay ignores it",
          "[SETTING] LOCK=1: unknown key; the relay ignores it"}},
        {"[COM]\n\x83\x65=1\n", {"[COM] \xE3\x83\x86=1: unknown key; the relay ignores it"}},
        {"[Other]\nBAUDRTE=9600\n[COMX]\nPORT=\n", {}},
        // Each section's values first, then its unknown keys, section by section.
        {"[TCPIP]\nX=1\nPORT=0\n[COM]\nY=2\nPARITY=9\nBAUDRATE=x\n",
         {"[COM] BAUDRATE=x: not a number; the relay reads 0 and connecting will fail",
          "[COM] PARITY=9: not on the list 0 to 4; the window shows no selection, so connecting will fail",
          "[COM] Y=2: unknown key; the relay ignores it",
          "[TCPIP] PORT=0: not a port from 1 to 65535; connecting will fail",
          "[TCPIP] X=1: unknown key; the relay ignores it"}},
    });
}

// A control character shows as \x and two upper-case hexadecimal digits, in keys as well as in
// values, so ESC becomes \x1B. This changes only what is shown: BAUDRATE is still read up to the
// ESC, as 96. The NUL is added as a std::string of its own, since a literal would end there.
TEST(SettingsReport, ShowsControlCharactersAndLongValuesSoThatALineStaysOneLine) {
    // 79 + 2 + 100 = 181 bytes. The two-byte character takes bytes 80 and 81, so a cut after 80
    // falls inside it and only the 79 x are shown. The size in the report counts the bytes in the
    // file, not those of the converted text.
    const std::string longValue = std::string(79, 'x') + "\x83\x65" + std::string(100, 'y');
    ExpectReports({
        {"[COM]\nBAUDRATE=96\x1b[2J00\n",
         {"[COM] BAUDRATE=96\\x1B[2J00: not a plain number; the relay reads 96"}},
        {"[COM]\nNAME=\x83\x65" + std::string(1, '\0') + "x\x7fz\n",
         {"[COM] NAME=\xE3\x83\x86\\x00x\\x7Fz: unknown key; the relay ignores it"}},
        {"[COM]\nBAUD\tRATE=1\n", {"[COM] BAUD\\x09RATE=1: unknown key; the relay ignores it"}},
        // Cut after 80 bytes; the character that the cut splits is left out.
        {"[COM]\nPORT=" + longValue + "\n",
         {"[COM] PORT=" + std::string(79, 'x') + "... (181 bytes): longer than 63 bytes; the relay uses its first 63"}},
    });
}

// Only the first such line is named, ahead of the lines on values. In the second row PARITY=9 is
// still reported, as its line ends properly, but PORT=0 is not: it belongs to the line of the
// [TCPIP] header. The last row shows that a CR with nothing but another CR or a blank before the
// line's end does not count.
TEST(SettingsReport, NamesTheFirstLineThatABareCarriageReturnFailsToEnd) {
    ExpectReports({
        {"[COM]\rPORT=COM3\rBAUDRATE=abc\r",
         {": line 1 goes on after a carriage return (CR) that no line feed (LF) follows; only LF and CR LF end a line, "
          "so the relay reads what follows that CR as part of the same line"}},
        {"[COM]\r\nPARITY=9\r\n[TCPIP]\rPORT=0\r",
         {": line 3 goes on after a carriage return (CR) that no line feed (LF) follows; only LF and CR LF end a line, "
          "so the relay reads what follows that CR as part of the same line",
          "[COM] PARITY=9: not on the list 0 to 4; the window shows no selection, so connecting will fail"}},
        {"[COM]\r\r\nPORT=COM3\r \r\n", {}},
    });
}

TEST(SettingsReport, AFileTheRelaySavedGivesNoLine) {
    TempDir dir;
    const std::string path = dir.file("Marlet1.ini");
    RelaySettings s;
    // Client mode needs an address here, as an empty IP under SRV_CLI=CLI would give a line.
    s.bServer = false, s.strIpAddr = "192.168.1.20";
    s.strGather = "20", s.strBind = "", s.strRfc2217 = "1", s.strAllow = "10.0.0.0/8", s.strLogMax = "5";
    // ASSERT, because the next check would also hold for a file that was never written: a missing
    // file gives no line either.
    ASSERT_EQ(SaveRelaySettings(path, s), SaveOutcome::Saved);
    EXPECT_EQ(SettingsReport(path), std::vector<std::string>{});
}

TEST(SettingsReport, AMissingOrUnreadableFileGivesNoLine) {
    TempDir dir;
    EXPECT_EQ(SettingsReport(dir.file("Marlet1.ini")), std::vector<std::string>{});
    // A folder under the file's name cannot be read as a file even by root, whom permission bits
    // would not stop.
    std::filesystem::create_directory(dir.file("Marlet2.ini"));
    EXPECT_EQ(SettingsReport(dir.file("Marlet2.ini")), std::vector<std::string>{});
}

TEST(SettingsReport, AllowValuesAreCheckedByTheHookGiven) {
    const std::string file = "[TCPIP]\nALLOW=10.0.0.300,x\n";
    // Without a hook the value goes unchecked, yet ALLOW is still a known key and is not reported
    // as unknown.
    EXPECT_EQ(ReportOn(file), Lines{}) << "checked without a hook";
    const AllowProblems allow = [](const std::string& value) {
        return value == "10.0.0.300,x" ? Lines{"10.0.0.300: not an address", "x: not an address"} : Lines{};
    };
    EXPECT_EQ(ReportOn(file, allow), (Lines{"[TCPIP] ALLOW=10.0.0.300,x: 10.0.0.300: not an address",
                                           "[TCPIP] ALLOW=10.0.0.300,x: x: not an address"}));
    EXPECT_EQ(ReportOn("[TCPIP]\nALLOW=10.0.0.0/8\n", allow), Lines{});
}

}  // namespace
