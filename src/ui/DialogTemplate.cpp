#include "ui/DialogTemplate.h"

#include "ui/DialogControls.h"
#include "ui/MyListBox.h"
#include "ui/Resource.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <algorithm>
#include <cstdlib>

namespace {

// What a control of the template is.
enum class Kind {
    Radio,      // auto radio button
    Edit,       // single-line edit with a border
    DropDown,   // combo box with an edit field
    DropList,   // combo box that only offers its list
    Check,      // auto check box
    CheckLeft,  // auto check box with its text left of the box
    Push,       // push button
    Static,     // static text
    Group,      // group box
    List,       // list box
};

// One control of the template: place and size in dialog units; for combo
// boxes the height is that of the dropped list.
struct ControlEntry {
    int id;
    const char* name;
    Kind kind;
    const char* text;
    std::vector<const char*> items;
    QRect dlu;
    bool digitsOnly;  // an edit that takes only digits when typed into
    bool tabStop;
};

// The main window's controls in template order (texts in UTF-8).
const std::vector<ControlEntry>& TemplateControls() {
    static const std::vector<ControlEntry> controls = {
        {IDC_SERVER, "IDC_SERVER", Kind::Radio, "ｻｰﾊﾞ", {}, {7, 13, 36, 13}, false, false},
        {IDC_CLIENT, "IDC_CLIENT", Kind::Radio, "ｸﾗｲｱﾝﾄ", {}, {46, 13, 36, 13}, false, false},
        {IDC_TCPPORT, "IDC_TCPPORT", Kind::Edit, "", {}, {122, 11, 30, 15}, true, true},
        {IDC_IPADDR, "IDC_IPADDR", Kind::Edit, "", {}, {190, 11, 66, 15}, false, true},
        {IDC_PORTNAME, "IDC_PORTNAME", Kind::Edit, "", {}, {35, 45, 34, 14}, false, true},
        {IDC_BAUDRATE, "IDC_BAUDRATE", Kind::Edit, "", {}, {98, 45, 34, 14}, true, true},
        {IDC_BYTESIZE, "IDC_BYTESIZE", Kind::DropDown, "", {"5", "6", "7", "8"}, {169, 45, 27, 152}, false, true},
        {IDC_STOPBIT, "IDC_STOPBIT", Kind::DropList, "", {"1", "1.5", "2"}, {231, 45, 27, 152}, false, true},
        {IDC_PARITY, "IDC_PARITY", Kind::DropList, "", {"なし", "奇数", "偶数", "ﾏｰｸ", "ｽﾍﾟｰｽ"}, {98, 61, 34, 152}, false, true},
        {IDC_PARITYCHAR, "IDC_PARITYCHAR", Kind::Edit, "", {}, {184, 61, 11, 14}, false, true},
        {IDC_XONOFF, "IDC_XONOFF", Kind::DropList, "", {"なし", "あり"}, {231, 61, 27, 152}, false, true},
        {IDC_DTR, "IDC_DTR", Kind::CheckLeft, "DTR", {}, {184, 90, 23, 8}, false, true},
        {IDC_RTS, "IDC_RTS", Kind::CheckLeft, "RTS", {}, {223, 90, 23, 8}, false, true},
        {IDC_CONNECT, "IDC_CONNECT", Kind::Push, "接　続", {}, {4, 120, 41, 16}, false, true},
        {IDC_DISCONNECT, "IDC_DISCONNECT", Kind::Push, "切　断", {}, {48, 120, 41, 15}, false, true},
        {IDC_START_ICONIC, "IDC_START_ICONIC", Kind::Check, "起動時アイコン化", {}, {77, 108, 62, 12}, false, true},
        {IDC_HEXDISP, "IDC_HEXDISP", Kind::Check, "HEX表示", {}, {221, 107, 37, 11}, false, true},
        {IDC_LOG_SAVE, "IDC_LOG_SAVE", Kind::Push, "LOG保存", {}, {175, 120, 41, 15}, false, true},
        {IDC_LOG_CLEAR, "IDC_LOG_CLEAR", Kind::Push, "LOGクリア", {}, {218, 120, 41, 15}, false, true},
        {IDC_LOGLIST, "IDC_LOGLIST", Kind::List, "", {}, {3, 138, 258, 120}, false, false},
        {IDC_STATIC, "static_portname", Kind::Static, "ﾎﾟｰﾄ名", {}, {8, 48, 22, 10}, false, false},
        {IDC_STATIC, "group_rs232c", Kind::Group, "ＲＳ２３２Ｃの設定", {}, {3, 34, 259, 71}, false, false},
        {IDC_STATIC, "static_baudrate", Kind::Static, "ﾎﾞｰﾚｰﾄ", {}, {73, 48, 24, 10}, false, false},
        {IDC_STATIC, "static_parity", Kind::Static, "ﾊﾟﾘﾃｨ", {}, {75, 64, 21, 10}, false, false},
        {IDC_STATIC, "static_stopbit", Kind::Static, "ｽﾄｯﾌﾟﾋﾞｯﾄ", {}, {199, 48, 30, 10}, false, false},
        {IDC_STATIC, "static_bytesize", Kind::Static, "ﾊﾞｲﾄｻｲｽﾞ", {}, {137, 49, 30, 10}, false, false},
        {IDC_STATIC, "static_xonoff", Kind::Static, "Xon/Xoff", {}, {199, 64, 30, 10}, false, false},
        {IDC_STATIC, "static_paritychar", Kind::Static, "ﾊﾟﾘﾃｨｴﾗｰ文字", {}, {136, 64, 45, 10}, false, false},
        {IDC_STATIC, "static_tcpport", Kind::Static, "ﾎﾟｰﾄ番号", {}, {92, 15, 30, 10}, false, false},
        {IDC_STATIC, "static_ipaddr", Kind::Static, "接続先ＩＰ", {}, {160, 15, 30, 10}, false, false},
        {IDC_STATIC, "group_tcpip", Kind::Group, "ＴＣＰ／ＩＰの設定", {}, {3, 1, 259, 30}, false, false},
        {IDC_STATIC, "group_lines_in", Kind::Group, "ライン状態(入力：表示のみ)", {}, {6, 78, 162, 24}, false, false},
        {IDC_DSR, "IDC_DSR", Kind::CheckLeft, "DSR", {}, {13, 90, 23, 8}, false, false},
        {IDC_CTS, "IDC_CTS", Kind::CheckLeft, "CTS", {}, {52, 90, 23, 8}, false, false},
        {IDC_RING, "IDC_RING", Kind::CheckLeft, "RING", {}, {91, 90, 25, 8}, false, false},
        {IDC_RLSD, "IDC_RLSD", Kind::CheckLeft, "RLSD", {}, {132, 90, 26, 8}, false, false},
        {IDC_STATIC, "group_lines_out", Kind::Group, "ライン状態(出力)", {}, {173, 78, 85, 24}, false, false},
        {IDC_AUTO_CONNECT, "IDC_AUTO_CONNECT", Kind::Check, "起動時自動接続", {}, {5, 108, 62, 12}, false, true},
        {IDC_AUTO_LOGSAVE, "IDC_AUTO_LOGSAVE", Kind::Check, "自動的にLOG保存", {}, {149, 108, 62, 11}, false, true},
    };
    return controls;
}

// Caption the template gives the main window until start-up replaces it.
constexpr char kTemplateCaption[] = "Quillon";
// Dialog units per base unit, across and down.
constexpr int kDluPerBaseX = 4;
constexpr int kDluPerBaseY = 8;

// value * base / divisor rounded to the nearest integer, halves away from zero.
int ScaleRounded(int value, int base, int divisor) {
    const long long product = static_cast<long long>(value) * base;
    const long long magnitude = (std::llabs(product) + divisor / 2) / divisor;
    return static_cast<int>(product < 0 ? -magnitude : magnitude);
}

// A bordered single-line edit, scrolling sideways as text grows.
QLineEdit* MakeEdit(const ControlEntry& entry, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    if (entry.id == IDC_PORTNAME) {
        // A serial port's path is longer than its narrow field shows: the
        // whole of it is the field's tooltip, whoever changes the text.
        QObject::connect(edit, &QLineEdit::textChanged, edit, [edit](const QString& text) { edit->setToolTip(text); });
    }
    if (entry.digitsOnly) {
        // Typing admits digits only; text set by code is shown as it stands.
        static const QRegularExpression kDigits(QStringLiteral("[0-9]*"));
        edit->setValidator(new QRegularExpressionValidator(kDigits, edit));
    }
    return edit;
}

// Drop-down lists show about as many rows as the list height of the template
// holds below the closed box.
void FitDroppedRows(QComboBox* combo, int droppedListHeight) {
    int rowHeight = combo->view()->sizeHintForRow(0);
    if (rowHeight <= 0) rowHeight = combo->fontMetrics().height();
    const int listHeight = droppedListHeight - combo->sizeHint().height();
    combo->setMaxVisibleItems(std::max(1, listHeight / rowHeight));
}

// A combo box with its items in template order, unsorted.
QComboBox* MakeCombo(const ControlEntry& entry, QWidget* parent) {
    auto* combo = new QComboBox(parent);
    if (entry.kind == Kind::DropDown) {
        combo->setEditable(true);
        combo->setInsertPolicy(QComboBox::NoInsert);
        // The edit field keeps what is typed: no completion, no case changes.
        combo->setCompleter(nullptr);
    }
    for (const char* item : entry.items) combo->addItem(QString::fromUtf8(item));
    // The items are there to choose from; none is chosen until code says so.
    combo->setCurrentIndex(-1);
    return combo;
}

// A radio button, push button or auto check box.
QAbstractButton* MakeButton(const ControlEntry& entry, QWidget* parent) {
    const QString text = QString::fromUtf8(entry.text);
    if (entry.kind == Kind::Radio) return new QRadioButton(text, parent);
    if (entry.kind == Kind::Push) {
        auto* button = new QPushButton(text, parent);
        // Enter must never press a button of this window.
        button->setAutoDefault(false);
        button->setDefault(false);
        return button;
    }
    return new CDialogCheckBox(text, entry.kind == Kind::CheckLeft, parent);
}

// Static texts and group boxes only draw: clicks go through them to the
// controls they label or frame, even to those stacked below them.
QWidget* MakeDecoration(const ControlEntry& entry, QWidget* parent) {
    const QString text = QString::fromUtf8(entry.text);
    QWidget* decoration = nullptr;
    if (entry.kind == Kind::Group) {
        decoration = new CDialogGroupBox(text, parent);
    } else {
        auto* label = new QLabel(text, parent);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        decoration = label;
    }
    decoration->setAttribute(Qt::WA_TransparentForMouseEvents);
    return decoration;
}

// The widget that stands for a control of the template.
QWidget* MakeControl(const ControlEntry& entry, QWidget* parent) {
    switch (entry.kind) {
    case Kind::Edit:
        return MakeEdit(entry, parent);
    case Kind::DropDown:
    case Kind::DropList:
        return MakeCombo(entry, parent);
    case Kind::List:
        return new CMyListBox(parent);
    case Kind::Static:
    case Kind::Group:
        return MakeDecoration(entry, parent);
    default:
        return MakeButton(entry, parent);
    }
}

// Tab stops take the focus by Tab and by click; the other controls by click
// only, and texts and frames never.
Qt::FocusPolicy FocusPolicyOf(const ControlEntry& entry) {
    if (entry.kind == Kind::Static || entry.kind == Kind::Group) return Qt::NoFocus;
    return entry.tabStop ? Qt::StrongFocus : Qt::ClickFocus;
}

// Puts a control at its template rectangle; a combo box keeps its natural
// closed height and drops a list of the template's height.
void Place(QWidget* control, const ControlEntry& entry, DialogBaseUnits units) {
    QRect pixels = DluToPixels(entry.dlu, units);
    if (auto* combo = qobject_cast<QComboBox*>(control)) {
        FitDroppedRows(combo, pixels.height());
        pixels.setHeight(combo->sizeHint().height());
    }
    control->setGeometry(pixels);
}

// The window styles of the template: caption, window menu, sizing frame,
// minimize and maximize boxes.
void ApplyWindowStyles(QDialog* dlg) {
    dlg->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                        Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    dlg->setWindowTitle(QString::fromUtf8(kTemplateCaption));
}

}  // namespace

DialogBaseUnits BaseUnitsOf(const QFont& font, const QPaintDevice* device) {
    static const QString kLetters =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    const QFontMetrics metrics = device ? QFontMetrics(font, device) : QFontMetrics(font);
    // Half the width of the 52 letters over 26, rounded: their average width.
    return {(metrics.horizontalAdvance(kLetters) / 26 + 1) / 2, metrics.height()};
}

QRect DluToPixels(const QRect& dlu, DialogBaseUnits units) {
    return QRect(ScaleRounded(dlu.x(), units.x, kDluPerBaseX),
                 ScaleRounded(dlu.y(), units.y, kDluPerBaseY),
                 ScaleRounded(dlu.width(), units.x, kDluPerBaseX),
                 ScaleRounded(dlu.height(), units.y, kDluPerBaseY));
}

QFont DialogTemplateFont() {
    QFont font;
    // The design's font first, then installed fonts with the same metrics.
    font.setFamilies({QString::fromUtf8("ＭＳ Ｐゴシック"), QStringLiteral("MS PGothic"),
                      QStringLiteral("IPAPGothic"), QStringLiteral("IPAGothic")});
    font.setPointSize(kDialogFontPoints);
    return font;
}

QFont LogListFont() {
    QFont font;
    font.setFamilies({QString::fromUtf8("ＭＳ 明朝"), QStringLiteral("MS Mincho"),
                      QStringLiteral("IPAMincho"), QStringLiteral("IPAPMincho")});
    font.setPointSize(kDialogFontPoints);
    return font;
}

DialogTemplate::DialogTemplate(QDialog* dlg)
    : m_font(DialogTemplateFont()) {
    ApplyWindowStyles(dlg);
    dlg->setFont(m_font);
    m_units = BaseUnitsOf(m_font, dlg);
    QWidget* previousTabStop = nullptr;
    for (const ControlEntry& entry : TemplateControls()) {
        QWidget* control = MakeControl(entry, dlg);
        control->setObjectName(QString::fromUtf8(entry.name));
        control->setProperty("dlgId", entry.id);
        control->setFocusPolicy(FocusPolicyOf(entry));
        Place(control, entry, m_units);
        m_children.push_back(control);
        if (entry.id != IDC_STATIC) m_byId.emplace(entry.id, control);
        if (!entry.tabStop) continue;
        if (previousTabStop) QWidget::setTabOrder(previousTabStop, control);
        previousTabStop = control;
    }
    dlg->resize(DluToPixels(QRect(QPoint(0, 0), kRelayDialogDlu)).size());
}

QWidget* DialogTemplate::Item(int id) const {
    const auto found = m_byId.find(id);
    return found == m_byId.end() ? nullptr : found->second;
}

QLineEdit* DialogTemplate::Edit(int id) const {
    return qobject_cast<QLineEdit*>(Item(id));
}

QComboBox* DialogTemplate::Combo(int id) const {
    return qobject_cast<QComboBox*>(Item(id));
}

QAbstractButton* DialogTemplate::Button(int id) const {
    return qobject_cast<QAbstractButton*>(Item(id));
}

CMyListBox* DialogTemplate::List() const {
    return qobject_cast<CMyListBox*>(Item(IDC_LOGLIST));
}

QRect DialogTemplate::DluToPixels(const QRect& dlu) const {
    return ::DluToPixels(dlu, m_units);
}
