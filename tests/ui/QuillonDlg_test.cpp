/*
 * Drives the relay dialog with clicks, keys, tray messages and direct calls, and checks its
 * controls, log list, tray icon and files. Start opens the dialog from the text of a settings
 * file, and m_seam plays the surroundings: a test sets the answer or path to give and reads back
 * which boxes were asked for. A line given to Log arrives in the list and the history later, so
 * tests call CatchUp before they look. ListLines gives UTF-8 text, while GetText and the log files
 * hold code page 932 bytes.
 */
#include "log/FormatLine.h"
#include "log/Texts.h"
#include "platform/Codepage.h"
#include "ui/MyListBox.h"
#include "ui/RelayDlgFixture.h"

#include <QFontMetricsF>
#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <ctime>
#include <filesystem>

namespace {

std::string U8(const QString& s) { return s.toStdString(); }

TEST_F(RelayDlgTest, WithoutSettingsFileTheControlsShowTheDefaults) {
    CRelayDlg& dlg = Start();
    EXPECT_EQ(U8(Edit(IDC_PORTNAME)->text()), "COM6");
    EXPECT_EQ(U8(Edit(IDC_BAUDRATE)->text()), "9600");
    EXPECT_EQ(U8(Combo(IDC_BYTESIZE)->currentText()), "8");
    EXPECT_EQ(U8(Combo(IDC_PARITY)->currentText()), "なし");
    EXPECT_EQ(U8(Combo(IDC_STOPBIT)->currentText()), "1");
    EXPECT_EQ(U8(Combo(IDC_XONOFF)->currentText()), "なし");
    EXPECT_EQ(U8(Edit(IDC_PARITYCHAR)->text()), "?");
    EXPECT_TRUE(Button(IDC_DTR)->isChecked());
    EXPECT_TRUE(Button(IDC_RTS)->isChecked());
    EXPECT_TRUE(Button(IDC_SERVER)->isChecked());
    EXPECT_FALSE(Button(IDC_CLIENT)->isChecked());
    EXPECT_EQ(U8(Edit(IDC_TCPPORT)->text()), "4000");
    EXPECT_EQ(U8(Edit(IDC_IPADDR)->text()), "");
    // In server mode the address field is empty and disabled. The default address is still held in
    // m_strSavedIp, ready for a change to client mode.
    EXPECT_FALSE(Enabled(IDC_IPADDR));
    for (int id : {IDC_START_ICONIC, IDC_HEXDISP, IDC_AUTO_CONNECT, IDC_AUTO_LOGSAVE, IDC_CTS, IDC_DSR, IDC_RING, IDC_RLSD})
        EXPECT_FALSE(Button(id)->isChecked()) << id;
    EXPECT_TRUE(Enabled(IDC_CONNECT));
    EXPECT_FALSE(Enabled(IDC_DISCONNECT));
    EXPECT_EQ(U8(dlg.windowTitle()), "TCP/IP-RS232C中継機(1)");
    EXPECT_EQ(dlg.pos(), QPoint(0, 0));
    EXPECT_EQ(dlg.m_strSavedIp, "127.0.0.1");
}

TEST_F(RelayDlgTest, SettingsFromTheFileAreShownAndOddValuesKept) {
    Start("[COM]\r\nPORT=ttyUSB3\r\nBAUDRATE=115200\r\nBYTESIZE=9\r\nPARITY=5\r\nSTOPBIT=2\r\nXONOFF=1\r\n"
          "PARITYCHAR=*\r\nDTR=0\r\nRTS=1\r\n[TCPIP]\r\nPORT=4000abc\r\nSRV_CLI=srv\r\nIP=10.0.0.5\r\n"
          "[START]\r\nICON=0\r\n[DATA]\r\nDSPHEX=1\r\n");
    EXPECT_EQ(U8(Edit(IDC_PORTNAME)->text()), "ttyUSB3");
    EXPECT_EQ(U8(Combo(IDC_BYTESIZE)->currentText()), "9");  // no item begins with it: the edit field shows it
    EXPECT_EQ(Combo(IDC_PARITY)->currentIndex(), -1);      // index 5: no selection
    // STOPBIT is stored as the index of an item, not as its text: index 2 shows "2", while the
    // default index 0 shows "1".
    EXPECT_EQ(U8(Combo(IDC_STOPBIT)->currentText()), "2");
    EXPECT_EQ(U8(Combo(IDC_XONOFF)->currentText()), "あり");
    EXPECT_FALSE(Button(IDC_DTR)->isChecked());
    EXPECT_TRUE(Button(IDC_HEXDISP)->isChecked());
    EXPECT_EQ(U8(Edit(IDC_TCPPORT)->text()), "4000abc");
    // "srv" is not "SRV": client mode, with the address from the file.
    EXPECT_TRUE(Button(IDC_CLIENT)->isChecked());
    EXPECT_TRUE(Enabled(IDC_IPADDR));
    EXPECT_EQ(U8(Edit(IDC_IPADDR)->text()), "10.0.0.5");

    // Leaving with Yes writes back what the controls hold. The parity list has no selection, so 5
    // becomes -1; the byte size is saved from its text and stays 9; the mode comes from the radio
    // button, so "srv" turns into CLI.
    m_seam.answer = IDYES;
    m_dlg->OnCancel();
    const std::string ini = Ini();
    EXPECT_NE(ini.find("PARITY=-1"), std::string::npos) << ini;
    EXPECT_NE(ini.find("BYTESIZE=9"), std::string::npos);
    EXPECT_NE(ini.find("SRV_CLI=CLI"), std::string::npos);
}

TEST_F(RelayDlgTest, ThePortNameFieldShowsItsWholeValueAsItsTooltip) {
    Start("[COM]\r\nPORT=/tmp/gui/ttyQ\r\n");
    QLineEdit* port = Edit(IDC_PORTNAME);
    // Taken before the text changes, so that the last check can tell whether a longer name moved
    // or widened the field.
    const QRect placed = port->geometry();
    EXPECT_EQ(U8(port->toolTip()), "/tmp/gui/ttyQ");
    port->selectAll();
    QTest::keyClicks(port, "/dev/ttyUSB0");
    EXPECT_EQ(U8(port->toolTip()), "/dev/ttyUSB0");
    // setText does not emit textEdited, so a tooltip that followed only that signal would miss
    // this change.
    port->setText(QStringLiteral("/dev/serial/by-id/usb-FTDI"));
    EXPECT_EQ(U8(port->toolTip()), "/dev/serial/by-id/usb-FTDI");
    EXPECT_EQ(port->geometry(), placed) << "the layout stays the template's";
}

TEST_F(RelayDlgTest, AddressFollowsTheModeButtons) {
    Start("[TCPIP]\r\nSRV_CLI=CLI\r\nIP=192.0.2.7\r\n");
    // Typed text does not replace the saved address: the way through server mode and back brings
    // up the one from the file.
    Edit(IDC_IPADDR)->setText("typed");
    QTest::mouseClick(Button(IDC_SERVER), Qt::LeftButton);
    EXPECT_EQ(U8(Edit(IDC_IPADDR)->text()), "");
    EXPECT_FALSE(Enabled(IDC_IPADDR));
    QTest::mouseClick(Button(IDC_CLIENT), Qt::LeftButton);
    EXPECT_EQ(U8(Edit(IDC_IPADDR)->text()), "192.0.2.7");
    Edit(IDC_IPADDR)->setText("typed again");
    QTest::mouseClick(Button(IDC_CLIENT), Qt::LeftButton);  // the selected radio puts it back too
    EXPECT_EQ(U8(Edit(IDC_IPADDR)->text()), "192.0.2.7");
}

TEST_F(RelayDlgTest, TitleAndTrayTipCarryTheInstance) {
    CRelayDlg& two = Start({}, "2");
    EXPECT_EQ(U8(two.windowTitle()), "TCP/IP-RS232C中継機(2)");
    EXPECT_EQ(U8(two.Tray()->toolTip()), "TCP/IP-RS232C中継機(2)");
    // Ends the first dialog, so `two` must not be used from here on.
    m_dlg.reset();
    // 21 bytes around the instance: the tip keeps the first 63 bytes of the title.
    const std::string longInstance = std::string(41, 'x') + "工場";  // the second kanji crosses byte 63
    CRelayDlg& dlg = Start({}, longInstance);
    EXPECT_EQ(std::strlen(dlg.m_szTip), 63u);
    EXPECT_EQ(std::string(dlg.m_szTip, 63), std::string(dlg.m_szTitle, 63));
    // In code page 932 the title has 20 bytes before the instance. The 41 x reach byte 61 and the
    // first kanji fills bytes 62 and 63, so the tip ends on a whole character, without the second
    // kanji and the closing bracket.
    EXPECT_EQ(U8(dlg.Tray()->toolTip()), "TCP/IP-RS232C中継機(" + std::string(41, 'x') + "工");
}

TEST_F(RelayDlgTest, EnterDoesNothingAndEscAsksTheQuestion) {
    CRelayDlg& dlg = Start();
    m_seam.tray = true;
    dlg.setVisible(true);
    // Key_Return is the main key and Key_Enter the one on the keypad. One is sent to the window
    // and the other to an edit field, as both ways must leave the dialog open.
    QTest::keyClick(&dlg, Qt::Key_Return);
    QTest::keyClick(Edit(IDC_PORTNAME), Qt::Key_Enter);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(m_seam.questions, 0);

    m_seam.answer = IDCANCEL;
    QTest::keyClick(&dlg, Qt::Key_Escape);
    EXPECT_EQ(m_seam.questions, 1);
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(U8(m_seam.lastQuestion),
              "プログラムを終了しますか。終了する場合は「はい」、\n非表示にする場合は「いいえ」をクリックしてください。　"
              "\nタスクトレイのアイコンをクリックすると再表示します。　");

    m_seam.answer = IDNO;  // hide in the tray (once minimized on the way); the relay goes on
    dlg.close();
    EXPECT_EQ(m_seam.questions, 2);
    // The window is hidden from the event loop, not before close() returns, hence the wait.
    EXPECT_TRUE(PumpUntil([&] { return !dlg.isVisible(); }));
    // -1 means that no exit was requested. Start was given no settings and hiding saves none, so
    // there must be no file either.
    EXPECT_EQ(m_exitCode, -1);
    EXPECT_FALSE(std::filesystem::exists(m_start.iniPath));
}

TEST_F(RelayDlgTest, WithoutATrayNoMinimizesInsteadOfHiding) {
    CRelayDlg& dlg = Start();
    m_seam.tray = false;
    dlg.setVisible(true);
    m_seam.answer = IDNO;
    dlg.OnCancel();
    // Qt counts a minimized window as visible, so both checks hold together. With no tray icon to
    // click, a hidden window could not be brought back that way.
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_TRUE(dlg.isMinimized());
}

TEST_F(RelayDlgTest, StartHiddenStaysHiddenUntilTheTrayIsClicked) {
    CRelayDlg& dlg = Start("[START]\r\nICON=1\r\n");
    // Neither call may show the window while it is started hidden, since Qt or the caller may ask
    // for it as a matter of course.
    dlg.show();
    dlg.setVisible(true);
    EXPECT_FALSE(dlg.isVisible());
    dlg.PostMessage(9999, 1, 0x204);  // a right click does nothing
    // A posted message is handled only when the event loop runs, so without this the next check
    // would prove nothing about the click.
    QCoreApplication::processEvents();
    EXPECT_FALSE(dlg.isVisible());
    dlg.PostMessage(9999, 1, 0x201);  // the left button's press restores it
    QCoreApplication::processEvents();
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.m_bShown, 1);
}

TEST_F(RelayDlgTest, YesSavesEveryKeyDisconnectsAndEnds) {
    // The comment and the foreign section stand for content the dialog does not own; saving must
    // change its own keys and leave these in place.
    Start("; kept comment\r\n[OTHER]\r\nX=1\r\n");
    Edit(IDC_PORTNAME)->setText("ttyS9");
    m_seam.answer = IDYES;
    m_dlg->OnCancel();
    EXPECT_EQ(m_exitCode, 0);
    const std::string ini = Ini();
    // BYTESIZE is written as the shown text, but PARITY, STOPBIT and XONOFF as item indexes: the
    // stop bit shown as "1" is saved as 0.
    for (const char* key : {"XPOS=", "YPOS=", "WIDTH=", "HEIGHT=", "PORT=ttyS9", "BAUDRATE=9600", "BYTESIZE=8", "PARITY=0",
                            "STOPBIT=0", "XONOFF=0", "PARITYCHAR=?", "DTR=1", "RTS=1", "PORT=4000", "SRV_CLI=SRV",
                            "CONECT=0", "ICON=0", "LISTSAVE=0", "DSPHEX=0", "DISABLE=0", "; kept comment", "[OTHER]"})
        EXPECT_NE(ini.find(key), std::string::npos) << key << " in\n" << ini;
    // Server mode: the client address is not written.
    EXPECT_EQ(ini.find("IP="), std::string::npos);
    // The disconnect of the exit path logs the serial side's close line, also when down.
    const auto lines = ListLines();
    ASSERT_FALSE(lines.empty());
    // The close line carries the name typed into the field, not the COM6 the dialog started with.
    EXPECT_EQ(lines.back(), "切断 C=               (ttyS9)");
}

TEST_F(RelayDlgTest, SettingsThatCannotBeSavedShowABoxAndEndWithStatus1) {
    Start();
    // A folder where the settings file should be: no key can be written.
    std::filesystem::create_directory(m_start.iniPath);
    m_seam.answer = IDYES;
    m_dlg->OnCancel();
    EXPECT_EQ(m_exitCode, 1);
    ASSERT_EQ(m_seam.errors.size(), 1u);
    EXPECT_EQ(U8(m_seam.errors[0].first), "設定保存エラー");
    // The text of the box is the system's own message for opening a folder as a file.
    EXPECT_EQ(U8(m_seam.errors[0].second), "Is a directory");
    // The relay was still closed on the way out.
    ASSERT_FALSE(ListLines().empty());
    // Nine bytes: the two kanji take three each in UTF-8, followed by the space and "C=".
    EXPECT_EQ(ListLines().back().substr(0, 9), "切断 C=");
}

TEST_F(RelayDlgTest, AStopWithoutAPersonShowsNoBox) {
    Start();
    // The same obstacle as in the test before. Only the way out differs: ExitProgram is called
    // directly, so no question is asked, and the failure shows in the exit status alone.
    std::filesystem::create_directory(m_start.iniPath);
    m_dlg->ExitProgram();  // a stop signal or the session's end: nobody to click a box away
    EXPECT_EQ(m_exitCode, 1);
    EXPECT_TRUE(m_seam.errors.empty());
}

TEST_F(RelayDlgTest, FailedSocketStartupShowsTheBoxAndKeepsTheStoredSettings) {
    // Must be set before Start, because the socket startup is tried while the dialog opens.
    m_seam.socketStartupOk = false;
    const std::string ini = "[COM]\r\nPORT=ttyUSB0\r\n[SETTING]\r\nDISABLE=1\r\n";
    Start(ini);
    ASSERT_EQ(m_seam.errors.size(), 1u);
    EXPECT_EQ(U8(m_seam.errors[0].first), "ソケット初期化エラー");
    m_seam.answer = IDYES;
    m_dlg->OnCancel();
    EXPECT_EQ(m_exitCode, 0);
    // The file must match byte for byte: after a failed startup, leaving with Yes writes no
    // settings, and the status is still 0.
    EXPECT_EQ(Ini(), ini);
}

TEST_F(RelayDlgTest, ListKeeps200LinesCutAt256BytesWhileHistoryKeepsThemWhole) {
    CRelayDlg& dlg = Start();
    for (int i = 0; i < 210; ++i) Log("line " + std::to_string(i));
    CatchUp();
    // Of the 210 lines the ten oldest, 0 to 9, have made room. The newest stays selected, at index
    // 199.
    EXPECT_EQ(dlg.m_listLog->GetCount(), 200);
    EXPECT_EQ(ListLines().front(), "line 10");
    EXPECT_EQ(dlg.m_listLog->GetCurSel(), 199);
    EXPECT_EQ(dlg.History().Count(), 200);

    std::string line(300, 'a');
    // Index 255 is the 256th byte and thus the last one the list keeps. The byte that would
    // complete the pair falls behind the cut.
    line[255] = '\x82';  // a lead byte at the cut
    Log(line);
    CatchUp();
    // GetText still returns the lone lead byte; it is left out only when the line is shown. The
    // history holds the full 300 bytes.
    EXPECT_EQ(dlg.m_listLog->GetText(199), line.substr(0, 256));
    EXPECT_EQ(ListLines().back(), std::string(255, 'a'));  // the lone lead byte does not garble the line
    EXPECT_EQ(dlg.History().Tail()->Text(), line);
}

// Pixels of `image` in columns [left, right) dark enough to be text (not the
// selected line's highlight, nor the white of the list).
int TextPixels(const QImage& image, int left, int right) {
    // Callers may pass columns outside the image: the loop clamps them, so a left of -10 starts at
    // 0 and pixelColor is not asked for a pixel that does not exist.
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = std::max(left, 0); x < std::min(right, image.width()); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The brightest channel decides, so all three must be dark. A blue of (0, 0, 200) is
            // not counted, a grey of (50, 50, 50) is.
            if (std::max({c.red(), c.green(), c.blue()}) < 100) ++count;
        }
    return count;
}

TEST_F(RelayDlgTest, LogListScrollsToTheEndOfItsWidestLineWhileThatLineIsListed) {
    // A long line between short ones, neither the oldest nor the newest; then
    // it leaves, pushed out by newer lines or cleared with "LOGクリア".
    const std::string longLine = FormatLine(kFmtCommReceived, "", "ttyS0", std::string(300, 'W').c_str());
    // Each round starts a new dialog, so the scroll range begins without the long line of the
    // round before.
    for (const bool pushedOut : {true, false}) {
        SCOPED_TRACE(pushedOut ? "pushed out" : "cleared");
        CRelayDlg& dlg = Start();
        dlg.show();
        ASSERT_TRUE(PumpUntil([&] { return dlg.windowHandle() && dlg.windowHandle()->isExposed(); }));
        CMyListBox& list = *dlg.m_listLog;
        QScrollBar& bar = *list.horizontalScrollBar();
        for (int i = 0; i < 3; ++i) Log("line " + std::to_string(i));
        Log(longLine);
        for (int i = 3; i < 6; ++i) Log("line " + std::to_string(i));
        CatchUp();

        const QString shown = list.DisplayText(3);
        ASSERT_EQ(shown.toStdString(), Cp932ToUtf8(longLine.substr(0, 256))) << "whole, as far as the list keeps it";
        const qreal shownWidth = QFontMetricsF(list.font()).horizontalAdvance(shown);
        ASSERT_TRUE(PumpUntil([&] { return bar.maximum() > 0; }));
        // A scroll bar's maximum plus the visible width is the width that can be reached. A line
        // of 2000 pixels in a view of 500 needs a maximum of at least 1500.
        EXPECT_GE(bar.maximum() + list.viewport()->width(), shownWidth);

        // Scrolled to the end, the line's last characters show at the right edge.
        bar.setValue(bar.maximum());
        const QImage picture = list.viewport()->grab().toImage();
        // The line ends in W, so a strip three W wide at the right edge must contain some of its
        // ink. A range that is right with a picture cut short would fail here.
        const int lastCharacters = 3 * QFontMetrics(list.font()).horizontalAdvance(QLatin1Char('W'));
        EXPECT_GT(TextPixels(picture, picture.width() - lastCharacters, picture.width()), 0);

        if (pushedOut) {
            for (int i = 6; i < 206; ++i) Log("line " + std::to_string(i));
            CatchUp();
            ASSERT_EQ(list.GetText(0), "line 6");
        } else {
            QTest::mouseClick(Button(IDC_LOG_CLEAR), Qt::LeftButton);
        }
        // The remaining lines are short, so once the long one is gone there is nothing left to
        // scroll to.
        EXPECT_TRUE(PumpUntil([&] { return bar.maximum() == 0; }));
    }
}

TEST_F(RelayDlgTest, SaveClearAndTheDailyFileKeepWholeLines) {
    CRelayDlg& dlg = Start("[DATA]\r\nLISTSAVE=1\r\n");
    // Five bytes and 300 more make 305, beyond the 256 the list keeps. A save taken from the list
    // instead of the history would come out cut.
    const std::string line = std::string("\x90\xda\x91\xb1 ") + std::string(300, 'b');
    Log(line);  // the save takes it, also when it is still on its way
    m_seam.savePath = QString::fromStdString(m_dir.file("trace.log"));
    QTest::mouseClick(Button(IDC_LOG_SAVE), Qt::LeftButton);
    EXPECT_EQ(ReadFileBytes(m_dir.file("trace.log")), line + "\r\n");

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[32];
    std::strftime(name, sizeof name, "%Y%m%d_Fenwick.log", &local);
    const std::string daily = ReadFileBytes(m_start.logDir + "/" + name);
    // Each daily line has a 20-byte prefix and ends with CR LF: 20 + 305 + 2 = 327 bytes here.
    ASSERT_EQ(daily.size(), 20 + line.size() + 2) << daily;
    EXPECT_EQ(daily.substr(20), line + "\r\n");
    EXPECT_EQ(daily[4], '/');

    QTest::mouseClick(Button(IDC_LOG_CLEAR), Qt::LeftButton);
    EXPECT_EQ(dlg.m_listLog->GetCount(), 0);
    EXPECT_EQ(dlg.History().Count(), 0);
    // The relay core keeps a history of its own, read here through the host. Clearing must empty
    // both, not just the dialog's.
    EXPECT_EQ(m_host->Call([](RelayRun& run) { return run.Core().History().Count(); }), 0);
    // Saving to the same path again replaces the file, so an empty history leaves it empty.
    QTest::mouseClick(Button(IDC_LOG_SAVE), Qt::LeftButton);
    EXPECT_EQ(ReadFileBytes(m_dir.file("trace.log")), "");
    EXPECT_EQ(ReadFileBytes(m_start.logDir + "/" + name), daily);  // clearing leaves the daily file alone
}

TEST_F(RelayDlgTest, UnwritableDailyFolderAndSaveTargetAreHandled) {
    CRelayDlg& dlg = Start("[DATA]\r\nLISTSAVE=1\r\n");
    std::filesystem::remove_all(m_start.logDir);
    // With a plain file in the folder's place, opening a log below it fails with "Not a
    // directory".
    WriteFileBytes(m_start.logDir, "a file where the folder should be");
    Log("still listed");
    Log("listed too");
    CatchUp();
    // The failure is one error line after the line that found it, not a box.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char name[32];
    std::strftime(name, sizeof name, "%Y%m%d_Fenwick.log", &local);
    const std::vector<std::string> expected = {
        "still listed", "*ER* L=               (" + std::string(name) + ")ファイルオープンエラー(Not a directory)",
        "listed too"};
    // The second line meets the same obstacle but adds no second error line. The list and the
    // history must both show the failure once, in the same place.
    EXPECT_EQ(ListLines(), expected);
    EXPECT_EQ(History(), expected);
    EXPECT_TRUE(m_seam.errors.empty());

    // Here a person asked for the save, so the failure is shown in a box instead of a log line.
    m_seam.savePath = QString::fromStdString(m_dir.file("no/such/dir/trace.log"));
    dlg.OnLogSave();
    ASSERT_EQ(m_seam.errors.size(), 1u);
    EXPECT_EQ(U8(m_seam.errors[0].first), "ファイルオープンエラー");
    EXPECT_FALSE(m_seam.errors[0].second.isEmpty());
    m_seam.savePath.clear();  // cancelled: nothing happens
    dlg.OnLogSave();
    EXPECT_EQ(m_seam.errors.size(), 1u);
}

TEST_F(RelayDlgTest, TrayPictureAlternatesWithEachBlink) {
    CRelayDlg& dlg = Start();
    // QIcon has no comparison of its own, so the pictures are compared as images.
    const QImage a = dlg.Tray()->icon().pixmap(16).toImage();
    dlg.BlinkTrayIcon();
    dlg.BlinkTrayIcon();
    dlg.BlinkTrayIcon();
    EXPECT_NE(dlg.Tray()->icon().pixmap(16).toImage(), a);  // 3: the second picture
    dlg.BlinkTrayIcon();
    EXPECT_EQ(dlg.Tray()->icon().pixmap(16).toImage(), a);  // 4: the first again
}

TEST_F(RelayDlgTest, LogListFollowsTheWindowSize) {
    CRelayDlg& dlg = Start();
    dlg.show();
    // Lets the events of the first showing run, so that `before` is the settled size.
    QCoreApplication::processEvents();
    const QSize before = dlg.m_listLog->size();
    dlg.resize(dlg.width() + 40, dlg.height() + 30);
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg.m_listLog->size(), before + QSize(40, 30));
    // Only the size follows the window. The top left corner stays where the template puts it, at
    // (3, 138) in dialog units converted to pixels.
    EXPECT_EQ(dlg.m_listLog->pos(), dlg.Template().DluToPixels(QRect(3, 138, 258, 120)).topLeft());
}

}  // namespace
