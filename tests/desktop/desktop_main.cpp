// GoogleTest entry point of the desktop tests: before the first test, this
// program starts its own Xvfb and makes its QApplication on the xcb platform
// of that display; after the last, it ends both. ctest runs every test in a
// process of its own, so every test gets a fresh X server. Listing the tests
// (--gtest_list_tests) starts nothing.
#include "Desktop.h"

#include <QApplication>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

namespace {

class DesktopEnvironment : public ::testing::Environment {
public:
    DesktopEnvironment(int argc, char** argv) : m_argc(argc), m_argv(argv) {}

    void SetUp() override {
        std::string why;
        // A display number the server chose can be taken by a parallel start
        // in the moment between: try again.
        bool started = false;
        for (int attempt = 0; attempt < kStartAttempts && !started; ++attempt) started = m_screen.Start(why);
        if (!started) {
            // On a developer's machine without Xvfb the tests say why they did
            // not run; in CI they must run.
            if (std::getenv("CI")) FAIL() << "the desktop tests need Xvfb: " << why;
            GTEST_SKIP() << "no desktop tests: Xvfb cannot start (" << why << ")";
        }
        SetTestDisplay(m_screen.Display());
        setenv("DISPLAY", m_screen.Display().c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        // Also for the relay programs the tests start.
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        SuppressLibraryLeaksInChildren();
        m_app = std::make_unique<QApplication>(m_argc, m_argv);
    }

    void TearDown() override {
        m_app.reset();
        m_screen.Stop();
    }

private:
    // A relay built with the leak checker reports, on a real desktop, what
    // the desktop's libraries (D-Bus, fontconfig) keep until the process
    // ends, as the test programs' own settings already tell it to ignore.
    void SuppressLibraryLeaksInChildren() {
        // Relays started without rights read it too.
        ::chmod(m_files.path().c_str(), 0755);
        const std::string path = m_files.file("lsan.supp");
        WriteFileBytes(path, "leak:libdbus\nleak:libfontconfig\nleak:libQt6Gui\nleak:libQt6Core\n"
                             "leak:libQt6Widgets\nleak:libQt6DBus\nleak:libglib\nleak:libxcb\n");
        setenv("LSAN_OPTIONS", ("suppressions=" + path + ":print_suppressions=0").c_str(), 1);
    }

    static constexpr int kStartAttempts = 3;
    TempDir m_files;
    int m_argc;
    char** m_argv;
    VirtualScreen m_screen;
    std::unique_ptr<QApplication> m_app;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment(argc, argv));
    return RUN_ALL_TESTS();
}
