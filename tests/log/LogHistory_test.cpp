/*
 * Checks the in-memory line history both through its linked list and through the file SaveTo
 * writes. The list holds at most 200 lines and keeps every byte it is given, while the file ends
 * each line with CR LF and cuts it at its first NUL.
 */
#include "log/LogHistory.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Line(int i) { return "line " + std::to_string(i); }

std::string HistoryText(const LogHistory& h) {
    std::string all;
    for (const LogEntry* e = h.Head(); e; e = e->pNext) all += e->Text() + "|";
    return all;
}

TEST(LogHistory, KeepsTheNewest200WholeLines) {
    LogHistory h;
    for (int i = 1; i <= 250; ++i) h.AppendHistory(Line(i).c_str(), static_cast<int>(Line(i).size()));
    EXPECT_EQ(h.Count(), 200);
    EXPECT_EQ(h.Head()->Text(), Line(51));
    EXPECT_EQ(h.Tail()->Text(), Line(250));

    TempDir dir;
    ASSERT_EQ(h.SaveTo(dir.file("trace.log")), LogHistory::SaveResult::Ok);
    std::string expected;
    for (int i = 51; i <= 250; ++i) expected += Line(i) + "\r\n";
    EXPECT_EQ(ReadFileBytes(dir.file("trace.log")), expected);
}

TEST(LogHistory, LongLinesStayWholeAndSaveStopsAtNul) {
    LogHistory h;
    std::string longLine(300, 'x');
    longLine[255] = '\x82';  // a lead byte where the list would cut
    h.AppendHistory(longLine.data(), static_cast<int>(longLine.size()));
    // There is no terminator here, so the length of 4 passed below is what carries the 'b' after
    // the NUL into the list.
    const char withNul[] = {'a', '\x82', '\0', 'b'};
    h.AppendHistory(withNul, 4);
    EXPECT_EQ(HistoryText(h), longLine + "|" + std::string(withNul, 4) + "|");

    TempDir dir;
    ASSERT_EQ(h.SaveTo(dir.file("t.log")), LogHistory::SaveResult::Ok);
    EXPECT_EQ(ReadFileBytes(dir.file("t.log")), longLine + "\r\na\x82\r\n");
}

TEST(LogHistory, EmptyOrClearedHistorySavesAnEmptyFile) {
    TempDir dir;
    // Existing content shows that saving an empty history truncates the file rather than leaving
    // it alone.
    WriteFileBytes(dir.file("old.log"), "old content");
    LogHistory h;
    h.AppendHistory("x", 1);
    h.Clear();
    EXPECT_EQ(h.Count(), 0);
    EXPECT_EQ(h.Head(), nullptr);
    ASSERT_EQ(h.SaveTo(dir.file("old.log")), LogHistory::SaveResult::Ok);
    EXPECT_EQ(ReadFileBytes(dir.file("old.log")), "");
    h.AppendHistory("y", 1);
    EXPECT_EQ(HistoryText(h), "y|");
}

TEST(LogHistory, SaveToAnUnopenablePathFails) {
    TempDir dir;
    LogHistory h;
    h.AppendHistory("x", 1);
    EXPECT_EQ(h.SaveTo(dir.file("missing/sub/t.log")), LogHistory::SaveResult::OpenFailed);
    EXPECT_EQ(h.SaveTo(dir.path()), LogHistory::SaveResult::OpenFailed);  // a folder
    // This device opens normally but fails writes with "no space", which separates WriteFailed
    // from OpenFailed.
    EXPECT_EQ(h.SaveTo("/dev/full"), LogHistory::SaveResult::WriteFailed);
}

}  // namespace
