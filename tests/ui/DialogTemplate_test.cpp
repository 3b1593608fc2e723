// The main window's controls: kinds, texts, items, places, focus and clicks.
#include "ui/DialogTemplate.h"
#include "ui/MyListBox.h"
#include "ui/Resource.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRawFont>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// What a control is expected to be.
enum class Kind { Radio, Edit, DigitEdit, DropDown, DropList, Check, CheckLeft, Push, Static, Group, List };

struct ControlRow {
    int index;  // place in template order
    int id;
    const char* testName;
    Kind kind;
    const char* text;
    std::vector<const char*> items;
    QRect dlu;
    bool tabStop;
};

// The main window's template as the window must show it.
const std::vector<ControlRow> kTemplate = {
    {0, IDC_SERVER, "IDC_SERVER", Kind::Radio, "ｻｰﾊﾞ", {}, {7, 13, 36, 13}, false},
    {1, IDC_CLIENT, "IDC_CLIENT", Kind::Radio, "ｸﾗｲｱﾝﾄ", {}, {46, 13, 36, 13}, false},
    {2, IDC_TCPPORT, "IDC_TCPPORT", Kind::DigitEdit, "", {}, {122, 11, 30, 15}, true},
    {3, IDC_IPADDR, "IDC_IPADDR", Kind::Edit, "", {}, {190, 11, 66, 15}, true},
    {4, IDC_PORTNAME, "IDC_PORTNAME", Kind::Edit, "", {}, {35, 45, 34, 14}, true},
    {5, IDC_BAUDRATE, "IDC_BAUDRATE", Kind::DigitEdit, "", {}, {98, 45, 34, 14}, true},
    {6, IDC_BYTESIZE, "IDC_BYTESIZE", Kind::DropDown, "", {"5", "6", "7", "8"}, {169, 45, 27, 152}, true},
    {7, IDC_STOPBIT, "IDC_STOPBIT", Kind::DropList, "", {"1", "1.5", "2"}, {231, 45, 27, 152}, true},
    {8, IDC_PARITY, "IDC_PARITY", Kind::DropList, "", {"なし", "奇数", "偶数", "ﾏｰｸ", "ｽﾍﾟｰｽ"}, {98, 61, 34, 152}, true},
    {9, IDC_PARITYCHAR, "IDC_PARITYCHAR", Kind::Edit, "", {}, {184, 61, 11, 14}, true},
    {10, IDC_XONOFF, "IDC_XONOFF", Kind::DropList, "", {"なし", "あり"}, {231, 61, 27, 152}, true},
    {11, IDC_DTR, "IDC_DTR", Kind::CheckLeft, "DTR", {}, {184, 90, 23, 8}, true},
    {12, IDC_RTS, "IDC_RTS", Kind::CheckLeft, "RTS", {}, {223, 90, 23, 8}, true},
    {13, IDC_CONNECT, "IDC_CONNECT", Kind::Push, "接\u3000続", {}, {4, 120, 41, 16}, true},
    {14, IDC_DISCONNECT, "IDC_DISCONNECT", Kind::Push, "切\u3000断", {}, {48, 120, 41, 15}, true},
    {15, IDC_START_ICONIC, "IDC_START_ICONIC", Kind::Check, "起動時アイコン化", {}, {77, 108, 62, 12}, true},
    {16, IDC_HEXDISP, "IDC_HEXDISP", Kind::Check, "HEX表示", {}, {221, 107, 37, 11}, true},
    {17, IDC_LOG_SAVE, "IDC_LOG_SAVE", Kind::Push, "LOG保存", {}, {175, 120, 41, 15}, true},
    {18, IDC_LOG_CLEAR, "IDC_LOG_CLEAR", Kind::Push, "LOGクリア", {}, {218, 120, 41, 15}, true},
    {19, IDC_LOGLIST, "IDC_LOGLIST", Kind::List, "", {}, {3, 138, 258, 120}, false},
    {20, IDC_STATIC, "Static20", Kind::Static, "ﾎﾟｰﾄ名", {}, {8, 48, 22, 10}, false},
    {21, IDC_STATIC, "Group21", Kind::Group, "ＲＳ２３２Ｃの設定", {}, {3, 34, 259, 71}, false},
    {22, IDC_STATIC, "Static22", Kind::Static, "ﾎﾞｰﾚｰﾄ", {}, {73, 48, 24, 10}, false},
    {23, IDC_STATIC, "Static23", Kind::Static, "ﾊﾟﾘﾃｨ", {}, {75, 64, 21, 10}, false},
    {24, IDC_STATIC, "Static24", Kind::Static, "ｽﾄｯﾌﾟﾋﾞｯﾄ", {}, {199, 48, 30, 10}, false},
    {25, IDC_STATIC, "Static25", Kind::Static, "ﾊﾞｲﾄｻｲｽﾞ", {}, {137, 49, 30, 10}, false},
    {26, IDC_STATIC, "Static26", Kind::Static, "Xon/Xoff", {}, {199, 64, 30, 10}, false},
    {27, IDC_STATIC, "Static27", Kind::Static, "ﾊﾟﾘﾃｨｴﾗｰ文字", {}, {136, 64, 45, 10}, false},
    {28, IDC_STATIC, "Static28", Kind::Static, "ﾎﾟｰﾄ番号", {}, {92, 15, 30, 10}, false},
    {29, IDC_STATIC, "Static29", Kind::Static, "接続先ＩＰ", {}, {160, 15, 30, 10}, false},
    {30, IDC_STATIC, "Group30", Kind::Group, "ＴＣＰ／ＩＰの設定", {}, {3, 1, 259, 30}, false},
    {31, IDC_STATIC, "Group31", Kind::Group, "ライン状態(入力：表示のみ)", {}, {6, 78, 162, 24}, false},
    {32, IDC_DSR, "IDC_DSR", Kind::CheckLeft, "DSR", {}, {13, 90, 23, 8}, false},
    {33, IDC_CTS, "IDC_CTS", Kind::CheckLeft, "CTS", {}, {52, 90, 23, 8}, false},
    {34, IDC_RING, "IDC_RING", Kind::CheckLeft, "RING", {}, {91, 90, 25, 8}, false},
    {35, IDC_RLSD, "IDC_RLSD", Kind::CheckLeft, "RLSD", {}, {132, 90, 26, 8}, false},
    {36, IDC_STATIC, "Group36", Kind::Group, "ライン状態(出力)", {}, {173, 78, 85, 24}, false},
    {37, IDC_AUTO_CONNECT, "IDC_AUTO_CONNECT", Kind::Check, "起動時自動接続", {}, {5, 108, 62, 12}, true},
    {38, IDC_AUTO_LOGSAVE, "IDC_AUTO_LOGSAVE", Kind::Check, "自動的にLOG保存", {}, {149, 108, 62, 11}, true},
};

// Names the case in test output.
void PrintTo(const ControlRow& row, std::ostream* out) {
    *out << row.testName;
}

// Hang guard for waiting on the offscreen window to show or activate.
constexpr int kWindowWaitMs = 5000;

// The text a control shows, whatever its kind.
QString ShownText(QWidget* control) {
    if (auto* button = qobject_cast<QAbstractButton*>(control)) return button->text();
    if (auto* label = qobject_cast<QLabel*>(control)) return label->text();
    if (auto* group = qobject_cast<QGroupBox*>(control)) return group->title();
    if (auto* edit = qobject_cast<QLineEdit*>(control)) return edit->text();
    if (auto* combo = qobject_cast<QComboBox*>(control)) return combo->currentText();
    return {};
}

// The list items of a combo box; none for other controls.
QStringList ItemsOf(QWidget* control) {
    QStringList items;
    auto* combo = qobject_cast<QComboBox*>(control);
    for (int i = 0; combo && i < combo->count(); ++i) items << combo->itemText(i);
    return items;
}

// The items of a table row as Qt strings.
QStringList Expected(const std::vector<const char*>& items) {
    QStringList list;
    for (const char* item : items) list << QString::fromUtf8(item);
    return list;
}

// True when `widget` is `control` or one of its parts (a combo box's edit
// field, a list's viewport).
bool IsPartOf(const QWidget* widget, const QWidget* control) {
    for (int depth = 0; widget && depth < 8; ++depth, widget = widget->parentWidget()) {
        if (widget == control) return true;
    }
    return false;
}

// Where the tick of a check box shows: the mean x of the pixels that change
// when it is ticked, as a part of its width; -1 when none change.
double TickPosition(QCheckBox* check) {
    const bool wasChecked = check->isChecked();
    check->setChecked(false);
    const QImage off = check->grab().toImage();
    check->setChecked(true);
    const QImage on = check->grab().toImage();
    check->setChecked(wasChecked);
    long long sumX = 0;
    long long changed = 0;
    for (int y = 0; y < off.height(); ++y) {
        for (int x = 0; x < off.width(); ++x) {
            if (off.pixel(x, y) == on.pixel(x, y)) continue;
            sumX += x;
            ++changed;
        }
    }
    return changed == 0 ? -1.0 : static_cast<double>(sumX) / changed / off.width();
}

// Kind-specific checks: the Qt class and the styles that come with the kind.
void ExpectKind(QWidget* control, Kind kind) {
    auto* combo = qobject_cast<QComboBox*>(control);
    auto* edit = qobject_cast<QLineEdit*>(control);
    switch (kind) {
    case Kind::Radio: EXPECT_TRUE(qobject_cast<QRadioButton*>(control)); break;
    case Kind::Edit: ASSERT_TRUE(edit); EXPECT_EQ(edit->validator(), nullptr); break;
    case Kind::DigitEdit: ASSERT_TRUE(edit); EXPECT_NE(edit->validator(), nullptr); break;
    case Kind::DropDown:
        ASSERT_TRUE(combo);
        EXPECT_TRUE(combo->isEditable());
        EXPECT_EQ(combo->insertPolicy(), QComboBox::NoInsert);
        EXPECT_EQ(combo->completer(), nullptr);
        break;
    case Kind::DropList: ASSERT_TRUE(combo); EXPECT_FALSE(combo->isEditable()); break;
    case Kind::Check:
    case Kind::CheckLeft: {
        auto* check = qobject_cast<QCheckBox*>(control);
        ASSERT_TRUE(check);
        const double tick = TickPosition(check);
        ASSERT_GE(tick, 0.0) << "ticking changes nothing";
        // Text on the left puts the box, and so the tick, at the right.
        EXPECT_EQ(tick > 0.5, kind == Kind::CheckLeft) << tick;
        break;
    }
    case Kind::Push: {
        auto* button = qobject_cast<QPushButton*>(control);
        ASSERT_TRUE(button);
        EXPECT_FALSE(button->autoDefault());
        EXPECT_FALSE(button->isDefault());
        break;
    }
    case Kind::Static: EXPECT_TRUE(qobject_cast<QLabel*>(control)); break;
    case Kind::Group: EXPECT_TRUE(qobject_cast<QGroupBox*>(control)); break;
    case Kind::List: {
        auto* list = qobject_cast<CMyListBox*>(control);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        EXPECT_EQ(list->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
        break;
    }
    }
}

class TemplateControl : public ::testing::TestWithParam<ControlRow> {
protected:
    QDialog dlg;
    DialogTemplate tpl{&dlg};
};

TEST_P(TemplateControl, IsBuiltAsTheTemplateSays) {
    const ControlRow& row = GetParam();
    ASSERT_LT(static_cast<std::size_t>(row.index), tpl.Children().size());
    QWidget* control = tpl.Children()[row.index];
    EXPECT_EQ(control->property("dlgId").toInt(), row.id);
    if (row.id != IDC_STATIC) {
        EXPECT_EQ(tpl.Item(row.id), control);
        EXPECT_EQ(control->objectName().toStdString(), row.testName);
    }
    ExpectKind(control, row.kind);
    EXPECT_EQ(ShownText(control), QString::fromUtf8(row.text));
    EXPECT_EQ(ItemsOf(control), Expected(row.items));
    if (qobject_cast<QComboBox*>(control)) {
        EXPECT_EQ(qobject_cast<QComboBox*>(control)->currentIndex(), -1) << "no item chosen yet";
    }
    EXPECT_TRUE(control->isEnabled());
    EXPECT_TRUE(control->isVisibleTo(&dlg));
    EXPECT_EQ(control->parentWidget(), &dlg);
}

TEST_P(TemplateControl, SitsAtItsTemplateRectangle) {
    const ControlRow& row = GetParam();
    QWidget* control = tpl.Children()[row.index];
    const QRect expected = tpl.DluToPixels(row.dlu);
    if (qobject_cast<QComboBox*>(control)) {
        // The template's height is that of the dropped list.
        EXPECT_EQ(control->x(), expected.x());
        EXPECT_EQ(control->y(), expected.y());
        EXPECT_EQ(control->width(), expected.width());
        EXPECT_LT(control->height(), expected.height());
    } else {
        EXPECT_EQ(control->geometry(), expected);
    }
    EXPECT_TRUE(dlg.rect().contains(control->geometry())) << "inside the client area";
}

TEST_P(TemplateControl, TakesFocusAndClicksAsItsStylesSay) {
    const ControlRow& row = GetParam();
    QWidget* control = tpl.Children()[row.index];
    const Qt::FocusPolicy policy = control->focusPolicy();
    EXPECT_EQ((policy & Qt::TabFocus) != 0, row.tabStop);
    const bool decoration = row.kind == Kind::Static || row.kind == Kind::Group;
    EXPECT_EQ(policy == Qt::NoFocus, decoration);
    if (!decoration) {
        // A frame stacked above the control must not catch its clicks.
        const QPoint centre = control->geometry().center();
        EXPECT_TRUE(IsPartOf(dlg.childAt(centre), control));
    }
}

INSTANTIATE_TEST_SUITE_P(MainWindow, TemplateControl, ::testing::ValuesIn(kTemplate),
                         [](const auto& info) { return std::string(info.param.testName); });

class RelayTemplate : public ::testing::Test {
protected:
    QDialog dlg;
    DialogTemplate tpl{&dlg};

    // Shows the window and waits until it has the keyboard.
    void ShowActive() {
        dlg.show();
        dlg.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg, kWindowWaitMs));
    }
    // The template control that holds the keyboard focus, or -2 when none.
    int FocusedId() const {
        for (QWidget* control : tpl.Children()) {
            if (IsPartOf(QApplication::focusWidget(), control)) return control->property("dlgId").toInt();
        }
        return -2;
    }
};

TEST_F(RelayTemplate, StacksTheControlsInTemplateOrder) {
    ASSERT_EQ(tpl.Children().size(), kTemplate.size());
    // A widget's children are listed from the bottom of the stack to its top.
    qsizetype previous = -1;
    for (QWidget* control : tpl.Children()) {
        const qsizetype place = dlg.children().indexOf(control);
        EXPECT_GT(place, previous) << control->objectName().toStdString();
        previous = place;
    }
}

TEST_F(RelayTemplate, FindsControlsOnlyByTheirIdAndKind) {
    EXPECT_EQ(tpl.Item(IDC_STATIC), nullptr);
    EXPECT_EQ(tpl.Item(9999), nullptr);
    EXPECT_EQ(tpl.Item(IDD_RELAY_DIALOG), nullptr);
    EXPECT_NE(tpl.Edit(IDC_TCPPORT), nullptr);
    EXPECT_EQ(tpl.Edit(IDC_BYTESIZE), nullptr);
    EXPECT_NE(tpl.Combo(IDC_BYTESIZE), nullptr);
    EXPECT_EQ(tpl.Combo(IDC_TCPPORT), nullptr);
    EXPECT_NE(tpl.Button(IDC_SERVER), nullptr);
    EXPECT_NE(tpl.Button(IDC_CONNECT), nullptr);
    EXPECT_EQ(tpl.Button(IDC_LOGLIST), nullptr);
    EXPECT_EQ(tpl.List(), tpl.Item(IDC_LOGLIST));
}

TEST_F(RelayTemplate, HasTheTemplateClientSizeCaptionAndFont) {
    EXPECT_EQ(dlg.size(), tpl.DluToPixels(QRect(0, 0, 265, 261)).size());
    EXPECT_EQ(dlg.windowTitle(), QStringLiteral("Quillon"));
    EXPECT_EQ(dlg.font(), tpl.DialogFont());
    EXPECT_EQ(tpl.DialogFont().pointSize(), 9);
    // The window can be sized and minimized.
    EXPECT_TRUE(dlg.windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_TRUE(dlg.windowFlags() & Qt::WindowMaximizeButtonHint);
}

TEST_F(RelayTemplate, TabVisitsTheTabStopsInTemplateOrder) {
    const std::vector<int> stops = {IDC_TCPPORT, IDC_IPADDR, IDC_PORTNAME, IDC_BAUDRATE, IDC_BYTESIZE,
                                    IDC_STOPBIT, IDC_PARITY, IDC_PARITYCHAR, IDC_XONOFF, IDC_DTR,
                                    IDC_RTS, IDC_CONNECT, IDC_DISCONNECT, IDC_START_ICONIC,
                                    IDC_HEXDISP, IDC_LOG_SAVE, IDC_LOG_CLEAR, IDC_AUTO_CONNECT,
                                    IDC_AUTO_LOGSAVE};
    ShowActive();
    // The window opens with the first tab stop focused.
    std::vector<int> visited = {FocusedId()};
    for (std::size_t presses = 0; presses < stops.size(); ++presses) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        visited.push_back(FocusedId());
    }
    std::vector<int> expected = stops;
    expected.push_back(IDC_TCPPORT);  // and round again
    EXPECT_EQ(visited, expected);

    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    EXPECT_EQ(FocusedId(), IDC_AUTO_LOGSAVE);
}

TEST_F(RelayTemplate, ClicksReachControlsUnderLaterFrames) {
    // Each of these controls comes before the group box around it, which is
    // therefore stacked above it.
    ShowActive();
    auto* dtr = tpl.Button(IDC_DTR);
    QTest::mouseClick(dlg.windowHandle(), Qt::LeftButton, {}, dtr->geometry().center());
    EXPECT_TRUE(dtr->isChecked());
    for (int id : {IDC_PORTNAME, IDC_TCPPORT}) {
        QTest::mouseClick(dlg.windowHandle(), Qt::LeftButton, {}, tpl.Item(id)->geometry().center());
        EXPECT_EQ(FocusedId(), id);
    }
}

TEST_F(RelayTemplate, FramesAboveControlsLeaveThemUnchanged) {
    // These edits come before the group box around them, which is therefore
    // drawn after them, over them.
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg, kWindowWaitMs));
    const QImage window = dlg.grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int id : {IDC_TCPPORT, IDC_IPADDR, IDC_PORTNAME, IDC_BAUDRATE, IDC_PARITYCHAR}) {
        QWidget* edit = tpl.Item(id);
        const QRect inside = edit->rect().adjusted(3, 3, -3, -3);
        const QImage alone = edit->grab().toImage().convertToFormat(QImage::Format_RGB32).copy(inside);
        EXPECT_EQ(window.copy(inside.translated(edit->pos())), alone) << id;
    }
}

TEST_F(RelayTemplate, EnterPressesNoButton) {
    ShowActive();
    std::vector<std::unique_ptr<QSignalSpy>> clicks;
    const auto buttons = dlg.findChildren<QPushButton*>();
    for (QPushButton* button : buttons) {
        clicks.push_back(std::make_unique<QSignalSpy>(button, &QAbstractButton::clicked));
    }
    for (int id : {IDC_CONNECT, IDC_DISCONNECT, IDC_LOG_SAVE, IDC_LOG_CLEAR, IDC_TCPPORT}) {
        tpl.Item(id)->setFocus();
        QTest::keyClick(tpl.Item(id), Qt::Key_Return);
        QTest::keyClick(tpl.Item(id), Qt::Key_Enter);
    }
    for (std::size_t i = 0; i < clicks.size(); ++i) {
        EXPECT_EQ(clicks[i]->count(), 0) << buttons[i]->objectName().toStdString();
    }
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Rejected) << "neither accepted nor closed";
}

TEST_F(RelayTemplate, ServerAndClientAreOneExclusiveGroup) {
    auto* server = tpl.Button(IDC_SERVER);
    auto* client = tpl.Button(IDC_CLIENT);
    QTest::mouseClick(server, Qt::LeftButton);
    EXPECT_TRUE(server->isChecked());
    QTest::mouseClick(client, Qt::LeftButton);
    EXPECT_TRUE(client->isChecked());
    EXPECT_FALSE(server->isChecked());
}

TEST_F(RelayTemplate, NumberEditsTakeOnlyTypedDigits) {
    struct Case {
        int id;
        const char* typed;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {IDC_TCPPORT, "40a0-1 ", "4001"},
        {IDC_BAUDRATE, "96.00x", "9600"},
        {IDC_IPADDR, "127.0.0.1", "127.0.0.1"},
        {IDC_PORTNAME, "ttyS0", "ttyS0"},
        {IDC_PARITYCHAR, "?", "?"},
    };
    for (const Case& c : cases) {
        QLineEdit* edit = tpl.Edit(c.id);
        QTest::keyClicks(edit, QString::fromUtf8(c.typed));
        EXPECT_EQ(edit->text(), QString::fromUtf8(c.shown)) << c.id;
    }
    // Text put there by code is shown as it stands.
    tpl.Edit(IDC_TCPPORT)->setText(QStringLiteral("4000abc"));
    EXPECT_EQ(tpl.Edit(IDC_TCPPORT)->text(), QStringLiteral("4000abc"));
}

TEST_F(RelayTemplate, ByteSizeEditFieldKeepsWhatIsTyped) {
    QComboBox* byteSize = tpl.Combo(IDC_BYTESIZE);
    byteSize->setEditText(QStringLiteral("9"));
    EXPECT_EQ(byteSize->currentText(), QStringLiteral("9"));

    byteSize->clearEditText();
    QTest::keyClicks(byteSize->lineEdit(), QStringLiteral("7x"));
    QTest::keyClick(byteSize->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(byteSize->currentText(), QStringLiteral("7x"));
    EXPECT_EQ(ItemsOf(byteSize), Expected({"5", "6", "7", "8"})) << "nothing inserted";
}

TEST_F(RelayTemplate, DropDownListsShowEveryItemWithoutScrolling) {
    for (int id : {IDC_BYTESIZE, IDC_STOPBIT, IDC_PARITY, IDC_XONOFF}) {
        EXPECT_GE(tpl.Combo(id)->maxVisibleItems(), tpl.Combo(id)->count()) << id;
    }
}

// True when the font the system picked for `font` has a glyph for `ch`.
bool HasGlyph(const QFont& font, char32_t ch) {
    return QRawFont::fromFont(font).supportsCharacter(ch);
}

TEST(DialogFonts, ResolveToInstalledJapaneseFonts) {
    struct Case {
        QFont font;
        QStringList families;  // the asked family or a metric-compatible one
    };
    const std::vector<Case> cases = {
        {DialogTemplateFont(), {QString::fromUtf8("ＭＳ Ｐゴシック"), "MS PGothic", "IPAPGothic", "IPAGothic"}},
        {LogListFont(), {QString::fromUtf8("ＭＳ 明朝"), "MS Mincho", "IPAMincho", "IPAPMincho"}},
    };
    for (const Case& c : cases) {
        const QString family = QFontInfo(c.font).family();
        EXPECT_TRUE(c.families.contains(family)) << family.toStdString();
        EXPECT_EQ(c.font.pointSize(), 9);
        EXPECT_TRUE(HasGlyph(c.font, U'接'));
        EXPECT_TRUE(HasGlyph(c.font, U'ｻ'));
        EXPECT_TRUE(HasGlyph(c.font, U'\u3000'));
    }
}

TEST(DialogUnits, ScaleByTheBaseUnitsAndRoundHalvesAway) {
    struct Case {
        DialogBaseUnits units;
        QRect dlu;
        QRect pixels;
    };
    const std::vector<Case> cases = {
        {{6, 12}, {0, 0, 265, 261}, {0, 0, 398, 392}},
        {{6, 12}, {7, 13, 36, 13}, {11, 20, 54, 20}},
        {{7, 15}, {3, 138, 258, 120}, {5, 259, 452, 225}},
        {{5, 13}, {1, 1, 3, 4}, {1, 2, 4, 7}},
        {{8, 16}, {4, 8, 0, 0}, {8, 16, 0, 0}},
        {{6, 12}, {-7, -13, 2, 2}, {-11, -20, 3, 3}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DluToPixels(c.dlu, c.units), c.pixels)
            << c.units.x << "," << c.units.y << " " << c.dlu.x() << "," << c.dlu.y();
    }
}

}  // namespace
