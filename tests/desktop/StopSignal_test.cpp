// SIGTERM and SIGINT to the relay with a window (a logout, kill, Ctrl+C in its
// terminal) take the はい path without asking: a setting changed in the window
// reaches the settings file and the program ends with 0, also while the exit
// question is open on the screen.
#include "Desktop.h"
#include "platform/Profile.h"
#include "ui/DialogTemplate.h"
#include "ui/Resource.h"

#include <QDialog>
#include <csignal>
#include <gtest/gtest.h>
#include <tuple>

namespace {


// The rectangle of control `id` in the client area of the relay's window, as
// the program lays it out on this screen.
QRect ControlRect(int id) {
    QDialog dialog;
    DialogTemplate controls(&dialog);
    return controls.Item(id)->geometry();
}

class StopSignalTest : public DesktopTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {
protected:
    int Signal() const { return std::get<0>(GetParam()); }
    bool QuestionOpen() const { return std::get<1>(GetParam()); }
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartWindowManager()); }

    TempDir m_dir;
    std::string m_instance = UniqueInstance("stop");
    std::string m_ini = m_dir.file("Marlet" + m_instance + ".ini");
};

TEST_P(StopSignalTest, TheSettingsOfTheWindowAreSavedAndTheProgramEndsWith0) {
    ASSERT_TRUE(WriteFileBytes(m_ini, "[COM]\r\nPORT=quillon-no-such-port\r\n[DATA]\r\nDSPHEX=0\r\n"));
    auto relay = StartQuillon({m_instance}, m_dir.path());
    const std::optional<XWindow> window = WaitForWindow("TCP/IP-RS232C中継機(" + m_instance + ")");
    ASSERT_TRUE(window) << relay->err();
    ASSERT_TRUE(WaitUntilFramed(*window));
    ASSERT_TRUE(relay->WaitUntilCatching(Signal(), kExitMs));

    // A person ticks HEX表示; the screen shows the tick once the relay has it.
    const QRect hex = ControlRect(IDC_HEXDISP);
    const QImage before = Picture(*window).copy(hex);
    const QPoint at = X().ClientRect(*window).topLeft() + hex.center();
    X().Click(at.x(), at.y());
    ASSERT_TRUE(PumpUntil([&] { return Picture(*window).copy(hex) != before; })) << "HEX表示 did not change";
    if (QuestionOpen()) {
        X().Close(*window);
        ASSERT_TRUE(WaitForExitQuestion()) << "no exit question";
    }

    relay->Signal(Signal());
    EXPECT_EQ(relay->Wait(kExitMs), 0) << relay->err();
    EXPECT_EQ(ProfileGetInt("DATA", "DSPHEX", -1, m_ini), 1) << ReadFileBytes(m_ini);
    EXPECT_EQ(ProfileGetString("COM", "PORT", "", 256, m_ini), "quillon-no-such-port");
    EXPECT_TRUE(WaitUntilGone(kExitQuestionTitle)) << "the exit question outlived the program";
}

INSTANTIATE_TEST_SUITE_P(Desktop, StopSignalTest, ::testing::Combine(::testing::Values(SIGTERM, SIGINT), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == SIGTERM ? "Sigterm" : "Sigint") +
                                    (std::get<1>(info.param) ? "WithTheExitQuestionOpen" : "");
                         });

}  // namespace
