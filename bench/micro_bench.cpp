// Micro benchmarks of what the relay does for every block it carries: the
// rendering of the bytes as log text, the adding of a line to the log at its
// 200-line bound, and the lines of one block sent to 100 connections.
//
// The dialog runs on Qt's offscreen platform. A headless dialog prints every
// line to standard output as the relay without a display does: standard
// output is sent to /dev/null while the benchmarks run, and the figures go to
// the original standard output instead.
#include "BenchDialog.h"
#include "log/DailyLog.h"
#include "log/FormatLine.h"
#include "log/RenderBytes.h"
#include "log/LogLine.h"
#include "log/StdoutLog.h"
#include "log/Texts.h"
#include "platform/Codepage.h"
#include "ui/MyListBox.h"
#include "ui/QuillonDlg.h"

#include <QApplication>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBlock = 102400;           // most bytes of one read on either side
constexpr int kListBound = 200;          // lines the list and the history keep
constexpr int kConnections = 100;        // MAX_LINKS
constexpr std::size_t kLongLine = 500 * 1024;

// kPattern is the payload of the whole-relay benchmark: all 256 values in a
// fixed order, so that its lines are the same from run to run.
enum Content { kRandom, kAllNul, kAsciiText, kPattern };
const char* const kContentNames[] = {"random", "all-NUL", "ASCII text", "256-value pattern"};

std::vector<unsigned char> MakeBlock(Content content, std::size_t n) {
    std::vector<unsigned char> block(n);
    switch (content) {
    case kRandom: {
        std::mt19937 gen(12345);
        for (auto& b : block) b = static_cast<unsigned char>(gen());
        break;
    }
    case kAllNul:
        break;
    case kAsciiText: {
        static const std::string text =
            "The quick brown fox jumps over the lazy dog 0123456789; MEASURE,+001.25,OK\r\n";
        for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<unsigned char>(text[i % text.size()]);
        break;
    }
    case kPattern:
        for (std::size_t i = 0; i < n; ++i) block[i] = static_cast<unsigned char>((i * 7 + i / 256) & 0xFF);
        break;
    }
    return block;
}

std::string Rendered(const std::vector<unsigned char>& block, int hex) {
    std::vector<char> text(RenderedSize(block.size()));
    RenderBytes(text.data(), block.data(), static_cast<int>(block.size()), hex);
    return text.data();
}

// A log line of exactly `n` bytes as the relay writes them for blocks of the
// 256-value pattern: the tag and address, then rendered text. The cut at `n`
// may leave half of a double-byte character at the end, as a cut line can.
std::string LogLineOfSize(std::size_t n) {
    std::string line = FormatLine(kFmtNetSent, "127.0.0.1", "40000", "");
    const std::string body = Rendered(MakeBlock(kPattern, kBlock), 0);
    while (line.size() < n) line += body;
    line.resize(n);
    return line;
}

// ---- RenderBytes: one 102400-byte block, text and hex mode ----

void BM_RenderBytes(benchmark::State& state) {
    const auto content = static_cast<Content>(state.range(0));
    const int hex = static_cast<int>(state.range(1));
    const auto block = MakeBlock(content, kBlock);
    std::vector<char> text(RenderedSize(kBlock));
    for (auto _ : state) {
        RenderBytes(text.data(), block.data(), kBlock, hex);
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kBlock);
    state.SetLabel(std::string(kContentNames[content]) + (hex ? ", hex" : ", text"));
}
BENCHMARK(BM_RenderBytes)
    ->ArgNames({"content", "hex"})
    ->ArgsProduct({{kRandom, kAllNul, kAsciiText, kPattern}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// ---- AddLog at the 200-line bound: every line added drops the oldest ----

void BM_AddLog(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const bool headless = state.range(1) != 0;
    const std::string line = LogLineOfSize(size);
    BenchDialog dlg(headless);
    dlg.Fill(line, kListBound);
    for (auto _ : state) dlg.Log(line);
    if (dlg.ListCount() != kListBound || dlg.HistoryCount() != kListBound)
        state.SkipWithError("the log is not at its bound");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
    state.SetLabel(headless ? "headless: history, stdout" : "window: list, history");
}
BENCHMARK(BM_AddLog)
    ->ArgNames({"bytes", "headless"})
    ->ArgsProduct({{80, static_cast<std::int64_t>(kLongLine)}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// ---- One line of a busy relay, daily log on ----
// A 100-byte message as the relay logs it ("送-> T=" and 100 rendered bytes),
// added as a window and headless, with the daily log file on. "process CPU"
// is the CPU time of the whole process per line (every thread, measured once
// the copy on standard output has had time to catch up), next to the
// benchmark's own CPU column, which is the benchmark thread's alone (with a
// window, the relay logs on a thread of its own: only "process CPU" has it).

void BM_LogLine(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const bool headless = state.range(1) != 0;
    const std::string line = LogLineOfSize(size);
    BenchDialog dlg(headless, true);
    dlg.Fill(line, kListBound);
    timespec start{}, end{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    for (auto _ : state) dlg.Log(line);
    dlg.Flush();
    // The copy on standard output is written by a thread of its own, in
    // batches: its share is counted once it has caught up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
    const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + 1e-9 * static_cast<double>(end.tv_nsec - start.tv_nsec);
    state.counters["process_cpu_us"] = 1e6 * seconds / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(headless ? "headless: history, daily file, stdout" : "window: list, history, daily file");
}
// 150 bytes: a 100-byte message. The long line is bounded by count: each
// iteration appends 500 KB to the daily file.
BENCHMARK(BM_LogLine)->ArgNames({"bytes", "headless"})->ArgsProduct({{150}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogLine)
    ->ArgNames({"bytes", "headless"})
    ->ArgsProduct({{static_cast<std::int64_t>(kLongLine)}, {0, 1}})
    ->Iterations(400)
    ->Unit(benchmark::kMicrosecond);

// ---- The daily log file by itself ----
// One 150-byte line appended to the day's file, which stays open.

void BM_DailyLogAppend(benchmark::State& state) {
    char pattern[] = "/tmp/quillon-bench-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    const std::string line = LogLineOfSize(static_cast<std::size_t>(state.range(0)));
    {
        DailyLog log(pattern);
        for (auto _ : state) benchmark::DoNotOptimize(log.Append(line, std::time(nullptr)));
    }
    std::filesystem::remove_all(pattern);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DailyLogAppend)->ArgName("bytes")->Arg(150)->Unit(benchmark::kMicrosecond);

// ---- The copy on standard output by itself ----
// Lines of a 100-byte message queued and written (to /dev/null) in rounds of
// 100, so that none is dropped: what one line costs both threads together.

void BM_StdoutCopy(benchmark::State& state) {
    const std::string line = LogLineOfSize(static_cast<std::size_t>(state.range(0)));
    constexpr int kRound = 100;
    StdoutLog copy(STDOUT_FILENO, STDERR_FILENO);
    const std::time_t now = std::time(nullptr);
    timespec start{}, end{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
    for (auto _ : state) {
        for (int i = 0; i < kRound; ++i) copy.Copy(line, now);
        copy.WaitUntilWritten(std::chrono::seconds(10));
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
    const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + 1e-9 * static_cast<double>(end.tv_nsec - start.tv_nsec);
    state.counters["process_cpu_us_per_line"] = 1e6 * seconds / static_cast<double>(state.iterations() * kRound);
    state.SetItemsProcessed(state.iterations() * kRound);
}
BENCHMARK(BM_StdoutCopy)->ArgName("bytes")->Arg(150)->Unit(benchmark::kMicrosecond);

// ---- What AddLog spends on a long line, piece by piece ----

void BM_Cp932ToUtf8(benchmark::State& state) {
    const std::string line = LogLineOfSize(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Cp932ToUtf8(line));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_Cp932ToUtf8)->ArgName("bytes")->Arg(kLongLine)->Unit(benchmark::kMicrosecond);

void BM_FormatLine(benchmark::State& state) {
    const std::string text = Rendered(MakeBlock(kPattern, static_cast<std::size_t>(state.range(0))), 0);
    for (auto _ : state) benchmark::DoNotOptimize(FormatLine(kFmtNetSent, "127.0.0.1", "40000", text.c_str()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_FormatLine)->ArgName("block")->Arg(kBlock)->Unit(benchmark::kMicrosecond);

// ---- AddLog of a data line: a head and a shared block, rendered where shown ----

void BM_AddDataLine(benchmark::State& state) {
    const auto len = static_cast<std::size_t>(state.range(0));
    const bool headless = state.range(1) != 0;
    const auto block = MakeBlock(kPattern, len);
    const auto data = MakeLogData(block.data(), block.size(), false);
    const std::string head = FormatLineHead(kFmtNetSent, "127.0.0.1", "40000");
    BenchDialog dlg(headless);
    for (int i = 0; i < kListBound; ++i) dlg.Log(LogLine(head, data));
    for (auto _ : state) dlg.Log(LogLine(head, data));
    dlg.Flush();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(headless ? "headless: history, stdout" : "window: list, history");
}
BENCHMARK(BM_AddDataLine)
    ->ArgNames({"block", "headless"})
    ->ArgsProduct({{100, kBlock}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// ---- One block sent to 100 connections, without sockets ----
// What SendToNet does for each connection that took the block, less the
// socket calls: the block's bytes are copied once for its lines, then one
// "送-> T=" line per connection is made and added to the log (headless, as
// the relay runs in the whole-relay benchmark).

void BM_SendToNetLines(benchmark::State& state) {
    const auto len = static_cast<int>(state.range(0));
    const bool addToLog = state.range(1) != 0;
    const auto block = MakeBlock(kPattern, static_cast<std::size_t>(len));
    std::vector<std::string> portTexts;
    for (int i = 0; i < kConnections; ++i) portTexts.push_back(std::to_string(40000 + i));
    BenchDialog dlg(true);
    const auto warm = MakeLogData(block.data(), block.size(), false);
    for (int i = 0; i < kListBound; ++i) dlg.Log(LogLine(FormatLineHead(kFmtNetSent, "127.0.0.1", "40000"), warm));
    for (auto _ : state) {
        const auto data = MakeLogData(block.data(), block.size(), false);
        for (const auto& port : portTexts) {
            LogLine line(FormatLineHead(kFmtNetSent, "127.0.0.1", port.c_str()), data);
            if (addToLog) dlg.Log(std::move(line));
            else benchmark::DoNotOptimize(line.Head().data());
        }
    }
    state.SetItemsProcessed(state.iterations() * kConnections);
    state.SetBytesProcessed(state.iterations() * len);
    state.SetLabel(addToLog ? "copy once, 100 x (head + AddLog)" : "copy once, 100 x head");
}
BENCHMARK(BM_SendToNetLines)
    ->ArgNames({"block", "addlog"})
    ->ArgsProduct({{20480, kBlock}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Before QApplication: no display is needed or wanted.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The offscreen platform has no tray; its warning about that says nothing here.
    setenv("QT_LOGGING_RULES", "qt.core.qobject.connect=false", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // The figures go to the original standard output; what the headless
    // dialog prints goes to /dev/null, as in the relay's benchmarks.
    std::fflush(stdout);
    std::cout.flush();
    const int figures = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (figures < 0 || null < 0 || dup2(null, STDOUT_FILENO) < 0) {
        std::perror("bench_micro: cannot send standard output to /dev/null");
        return 1;
    }
    close(null);
    __gnu_cxx::stdio_filebuf<char> figuresBuf(figures, std::ios::out);
    std::ostream figuresOut(&figuresBuf);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&figuresOut);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    figuresOut.flush();
    return 0;
}
