// The trace log list with the window shown, under a flood of data lines: what
// one line costs the process in CPU time, and how long a click waits for its
// effect while the lines pour in.
//
// The lines are logged by the relay on its own thread, as the program runs it,
// a block's two lines per turn of its event loop (the block received and the
// same block sent on), each turn posted by the one before it, and the window
// shows them as the relay's reports reach it. The relay stays at most kLead
// lines ahead of what the window has shown (it waits for the window there, as
// a relay would wait for data): lines come as fast as the window takes them,
// none is skipped, and paints, timers and input get their turns in between,
// as on a relay under load. Every so many lines a mouse click is posted to the
// "起動時アイコン化" check box; the time until the box has toggled and until it
// has been painted checked is taken.
//
// With --flood the relay logs its turns without waiting for the window, as
// fast as it makes them: the window falls behind and skips the lines its list
// would push out unseen, and the relay's thread is not held up by it (clicks
// come every few milliseconds meanwhile).
//
// Runs on Qt's offscreen platform (the window is shown and painted into an
// image) unless QT_QPA_PLATFORM names another platform: scripts/run-bench.sh
// also runs it on xcb under Xvfb with openbox where those are installed.
//
// With --rate R the lines come at R lines a second instead (a PLC polled every
// 10 ms gives about 200 lines a second both ways): what the list costs a relay
// at a steady pace, as a share of a core.
//
//   bench_loglist [--lines N] [--per-turn K] [--clicks C] [--rate R] [--flood] [--hidden]
#include "BenchDialog.h"
#include "log/FormatLine.h"
#include "log/LogLine.h"
#include "log/Texts.h"
#include "ui/DialogTemplate.h"
#include "ui/MyListBox.h"
#include "ui/Resource.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/resource.h>
#include <vector>

namespace {

constexpr int kDefaultLines = 10000;
constexpr int kDefaultPerTurn = 2;
constexpr int kDefaultClicks = 20;
constexpr int kPoolBlocks = 256;          // distinct blocks the lines are made of
constexpr int kShortestPayload = 8;       // bytes of a block, before rendering
constexpr int kLongestPayload = 160;
constexpr qint64 kExposeWaitMs = 5000;    // for the window to be shown
constexpr qint64 kLastPaintWaitMs = 2000; // for the newest line to be painted
constexpr int kFloodClickMs = 2;          // between two clicks of a --flood run
constexpr int kLead = 100;                // lines the relay may log ahead of the window (fewer than the list keeps)


struct Options {
    int lines = kDefaultLines;
    int perTurn = kDefaultPerTurn;
    int clicks = kDefaultClicks;
    int rate = 0;  // lines a second; 0: as fast as they come
    bool flood = false;  // the relay does not wait for the window between turns
    bool hidden = false;
};

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--lines" && hasValue) o.lines = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--per-turn" && hasValue) o.perTurn = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--clicks" && hasValue) o.clicks = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--rate" && hasValue) o.rate = std::max(0, std::atoi(argv[++i]));
        else if (arg == "--flood") o.flood = true;
        else if (arg == "--hidden") o.hidden = true;
        else {
            std::fprintf(stderr,
                         "usage: bench_loglist [--lines N] [--per-turn K] [--clicks C] [--rate R] [--flood] [--hidden]\n");
            std::exit(2);
        }
    }
    return o;
}

// One block as a PLC exchange might carry it: mostly ASCII with a CR at the
// end, now and then a binary frame whose bytes show as <xx>.
std::vector<unsigned char> MakePayload(std::mt19937& gen) {
    std::uniform_int_distribution<int> length(kShortestPayload, kLongestPayload);
    std::uniform_int_distribution<int> ascii(0x20, 0x7e);
    std::uniform_int_distribution<int> byte(0, 255);
    const bool binary = gen() % 4 == 0;
    const int n = length(gen);
    std::vector<unsigned char> block;
    for (int i = 0; i + 1 < n; ++i) block.push_back(static_cast<unsigned char>(binary ? byte(gen) : ascii(gen)));
    block.push_back(binary ? static_cast<unsigned char>(byte(gen)) : '\r');
    return block;
}

// Lines in the order the relay logs them: a block from the serial port
// ("->受 C=", then "送-> T=" to the client), then the client's answer
// ("->受 T=", then "送-> C=" to the port), and so on. Each pair shares its
// block's bytes, rendered where the lines are shown, as the relay's are.
std::vector<LogLine> MakeLines() {
    std::mt19937 gen(20240105);
    std::vector<LogLine> lines;
    for (int i = 0; i < kPoolBlocks; ++i) {
        const std::vector<unsigned char> block = MakePayload(gen);
        const auto data = MakeLogData(block.data(), block.size(), false);
        if (i % 2 == 0) {
            lines.emplace_back(FormatLineHead(kFmtCommReceived, "", "ttyS0"), data);
            lines.emplace_back(FormatLineHead(kFmtNetSent, "127.0.0.1", "50312"), data);
        } else {
            lines.emplace_back(FormatLineHead(kFmtNetReceived, "127.0.0.1", "50312"), data);
            lines.emplace_back(FormatLineHead(kFmtCommSent, "", "ttyS0"), data);
        }
    }
    return lines;
}

double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(u.ru_utime) + seconds(u.ru_stime);
}

std::string LoadAverage() {
    char text[64] = "?";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(text, sizeof text, f)) std::strcpy(text, "?");
        std::fclose(f);
    }
    std::string s = text;
    // The first three figures.
    for (int fields = 0, i = 0; i < static_cast<int>(s.size()); ++i)
        if (s[static_cast<std::size_t>(i)] == ' ' && ++fields == 3) return s.substr(0, static_cast<std::size_t>(i));
    return s;
}

// Median and largest of a set of milliseconds, as text.
std::string Spread(std::vector<double> ms, int asked) {
    if (ms.empty()) return "none of " + std::to_string(asked);
    std::sort(ms.begin(), ms.end());
    char text[128];
    std::snprintf(text, sizeof text, "median %.2f ms, max %.2f ms (%zu of %d clicks)", ms[ms.size() / 2], ms.back(),
                  ms.size(), asked);
    return text;
}

// Has the relay log the lines turn by turn, posts the clicks on the window's
// thread and takes their times.
class Flood : public QObject {
public:
    Flood(BenchDialog& bench, const Options& options, std::vector<LogLine> lines)
        : m_host(*bench.Host()), m_dlg(*bench.Window()), m_options(options), m_lines(std::move(lines)),
          m_box(m_dlg.Template().Button(IDC_START_ICONIC)), m_list(m_dlg.m_listLog) {
        m_box->installEventFilter(this);
        m_list->viewport()->installEventFilter(this);
        QObject::connect(m_box, &QAbstractButton::toggled, this, [this] { OnToggled(); });
        m_clickEvery = m_options.clicks > 0 ? std::max(1, m_options.lines / (m_options.clicks + 1)) : 0;
        m_nextClick = m_clickEvery;
    }

    // Feeds every line, then waits until the window has shown the newest one
    // and painted it.
    void Run() {
        m_clock.start();
        m_cpuStart = CpuSeconds(RUSAGE_SELF);
        m_threadCpuStart = CpuSeconds(RUSAGE_THREAD);
        m_shownStart = m_dlg.LinesShown();
        QTimer clicks;
        if (m_options.flood) {
            QObject::connect(&clicks, &QTimer::timeout, this, [this] {
                if (m_clicksPosted < m_options.clicks) PostClick();
            });
            clicks.start(kFloodClickMs);
        }
        if (m_options.rate > 0) AskForTurn();
        else m_host.Post([this](RelayRun& run) { FeedTurn(run); });
        while (!m_fed.load()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            const int shown = Shown();
            m_shownNow.store(shown);
            while (!m_options.flood && m_clickEvery > 0 && shown >= m_nextClick && m_clicksPosted < m_options.clicks) {
                PostClick();
                m_nextClick += m_clickEvery;
            }
            // The relay waits at its lead: it goes on once the window has caught up.
            if (m_waiting.exchange(false)) m_host.Post([this](RelayRun& run) { FeedTurn(run); });
        }
        clicks.stop();
        m_dlg.CatchUp();
        const int paintsAtEnd = m_listPaints;
        QElapsedTimer wait;
        wait.start();
        while (!m_options.hidden && m_listPaints == paintsAtEnd && wait.elapsed() < kLastPaintWaitMs)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        m_wallSeconds = static_cast<double>(m_clock.nsecsElapsed()) / 1e9;
        m_cpuSeconds = CpuSeconds(RUSAGE_SELF) - m_cpuStart;
        m_threadCpuSeconds = CpuSeconds(RUSAGE_THREAD) - m_threadCpuStart;
        m_shown = Shown();
    }

    void Print() const {
        const double perLine = m_cpuSeconds / m_fedLines * 1e6;
        std::printf("%-34s %d (%d a turn, %d turns)\n", "lines", m_fedLines, m_options.perTurn, m_turns);
        std::printf("%-34s %d\n", "lines the window showed", m_shown);
        std::printf("%-34s %d\n", "lines in the list at the end", m_list->GetCount());
        std::printf("%-34s %.3f s\n", "wall time", m_wallSeconds);
        std::printf("%-34s %.3f s (window thread %.3f s, relay thread %.3f s)\n", "CPU time of the process",
                    m_cpuSeconds, m_threadCpuSeconds, m_relayCpuSeconds);
        std::printf("%-34s %.1f us (window thread %.1f us a line shown, relay thread %.1f us)\n", "CPU per line",
                    perLine, m_threadCpuSeconds / std::max(m_shown, 1) * 1e6, m_relayCpuSeconds / m_fedLines * 1e6);
        if (m_options.rate > 0)
            std::printf("%-34s %.1f %% of a core at %d lines a second\n", "CPU share", m_cpuSeconds / m_wallSeconds * 100,
                        m_options.rate);
        std::printf("%-34s %d\n", "paints of the list", m_listPaints);
        std::printf("%-34s %s\n", "click -> box toggled", Spread(m_toggledMs, m_clicksPosted).c_str());
        std::printf("%-34s %s\n", "click -> box painted", Spread(m_paintedMs, m_clicksPosted).c_str());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        if (watched == m_list->viewport()) ++m_listPaints;
        if (watched == m_box && m_waitingForPaint) {
            m_waitingForPaint = false;
            m_paintedMs.push_back(SinceClick());
        }
        return false;
    }

private:
    int Shown() const { return static_cast<int>(m_dlg.LinesShown() - m_shownStart); }

    // The window's thread, at a rate: asks the relay for the next turn, and
    // for the one after on time.
    void AskForTurn() {
        m_host.Post([this](RelayRun& run) { FeedTurn(run); });
        m_asked += m_options.perTurn;
        if (m_asked >= m_options.lines) return;
        const qint64 dueNs = static_cast<qint64>(m_asked) * 1000000000 / m_options.rate;
        const qint64 waitMs = std::max<qint64>(0, (dueNs - m_clock.nsecsElapsed()) / 1000000);
        QTimer::singleShot(std::chrono::milliseconds(waitMs), Qt::PreciseTimer, this, [this] { AskForTurn(); });
    }

    // The relay's thread: logs one turn's lines and, unless the lines come at
    // a rate, posts the next turn, or waits for the window at its lead.
    void FeedTurn(RelayRun& run) {
        if (m_turns == 0) m_relayCpuStart = CpuSeconds(RUSAGE_THREAD);
        for (int i = 0; i < m_options.perTurn && m_fedLines < m_options.lines; ++i) {
            run.Core().Log(m_lines[static_cast<std::size_t>(m_fedLines) % m_lines.size()]);
            ++m_fedLines;
        }
        ++m_turns;
        if (m_fedLines >= m_options.lines) {
            m_relayCpuSeconds = CpuSeconds(RUSAGE_THREAD) - m_relayCpuStart;
            m_fed.store(true);
            QMetaObject::invokeMethod(this, [] {}, Qt::QueuedConnection);  // wakes the window's thread
            return;
        }
        if (m_options.rate > 0) return;
        if (!m_options.flood && m_fedLines - m_shownNow.load() >= kLead) {
            // Either the window sees the wait and ends it, or this sees that it has caught up meanwhile.
            m_waiting.store(true);
            if (m_fedLines - m_shownNow.load() >= kLead || !m_waiting.exchange(false)) return;
        }
        m_host.Post([this](RelayRun& next) { FeedTurn(next); });
    }

    // A press and a release in the middle of the check box, posted like input.
    void PostClick() {
        const QPointF at = QRectF(m_box->rect()).center();
        const QPointF global = m_box->mapToGlobal(at);
        QCoreApplication::postEvent(
            m_box, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
        QCoreApplication::postEvent(
            m_box, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
        m_clickAt = m_clock.nsecsElapsed();
        m_waitingForPaint = false;
        ++m_clicksPosted;
    }

    void OnToggled() {
        m_toggledMs.push_back(SinceClick());
        m_waitingForPaint = !m_options.hidden;
    }

    double SinceClick() const { return static_cast<double>(m_clock.nsecsElapsed() - m_clickAt) / 1e6; }

    RelayHost& m_host;
    CRelayDlg& m_dlg;
    Options m_options;
    std::vector<LogLine> m_lines;
    QAbstractButton* m_box;
    CMyListBox* m_list;
    int m_clickEvery = 0;

    // The relay's thread, until m_fed is set.
    int m_fedLines = 0;
    int m_turns = 0;
    double m_relayCpuStart = 0;
    double m_relayCpuSeconds = 0;
    // Between the two threads.
    std::atomic<bool> m_fed{false};      // every line is logged
    std::atomic<int> m_shownNow{0};      // lines the window has shown
    std::atomic<bool> m_waiting{false};  // the relay waits for the window at its lead

    // The window's thread.
    int m_asked = 0;      // lines asked of the relay at a rate
    int m_nextClick = 0;  // lines shown at which the next click is posted
    QElapsedTimer m_clock;
    double m_cpuStart = 0;
    double m_threadCpuStart = 0;
    std::uint64_t m_shownStart = 0;
    int m_shown = 0;
    int m_listPaints = 0;
    int m_clicksPosted = 0;
    qint64 m_clickAt = 0;
    bool m_waitingForPaint = false;
    std::vector<double> m_toggledMs;
    std::vector<double> m_paintedMs;

    double m_wallSeconds = 0;
    double m_cpuSeconds = 0;
    double m_threadCpuSeconds = 0;
};

// Shows the window and waits until the platform has exposed it.
bool ShowWindow(CRelayDlg& dlg) {
    dlg.show();
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < kExposeWaitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (dlg.windowHandle() && dlg.windowHandle()->isExposed()) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Offscreen unless a platform was asked for: no display is needed.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The offscreen platform has no tray; its warning about that says nothing here.
    setenv("QT_LOGGING_RULES", "qt.core.qobject.connect=false", 0);
    const Options options = ParseOptions(argc, argv);
    QApplication app(argc, argv);
    BenchDialog dlg(false);
    if (!options.hidden && !ShowWindow(*dlg.Window())) {
        std::fprintf(stderr, "bench_loglist: the window was not shown within %lld ms\n",
                     static_cast<long long>(kExposeWaitMs));
        return 1;
    }
    std::printf("== log list flood: window %s, platform %s, load average %s\n", options.hidden ? "hidden" : "shown",
                qPrintable(QGuiApplication::platformName()), LoadAverage().c_str());
    Flood flood(dlg, options, MakeLines());
    flood.Run();
    flood.Print();
    std::printf("%-34s %s\n", "load average at the end", LoadAverage().c_str());
    return 0;
}
