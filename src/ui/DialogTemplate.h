#pragma once
// The main window's controls as its dialog template describes them: kind,
// text, list items, styles and place in dialog units, built as Qt widgets, and
// the dialog-unit arithmetic that places them.
#include <QFont>
#include <QRect>
#include <QSize>
#include <unordered_map>
#include <vector>

class QAbstractButton;
class QComboBox;
class QDialog;
class QLineEdit;
class QPaintDevice;
class QWidget;
class CMyListBox;

// Client area of the main window, in dialog units.
inline constexpr QSize kRelayDialogDlu{265, 261};
// Point size of the dialog font and of the log list font.
inline constexpr int kDialogFontPoints = 9;

// The base units of a dialog font in pixels: x is the average width of the
// letters, y the height of a line. One dialog unit is x/4 pixels across and
// y/8 pixels down.
struct DialogBaseUnits {
    int x = 0;
    int y = 0;
};

// Measures the base units of `font` as drawn on `device` (the screen when null).
DialogBaseUnits BaseUnitsOf(const QFont& font, const QPaintDevice* device = nullptr);

// Converts a rectangle in dialog units to pixels; each of x, y, width and
// height is scaled on its own and rounded to the nearest pixel (halves away
// from zero).
QRect DluToPixels(const QRect& dlu, DialogBaseUnits units);

// The font of the relay's dialogs: "ＭＳ Ｐゴシック" 9 pt, or an installed font
// with the same metrics.
QFont DialogTemplateFont();

// The font of the trace log list: "ＭＳ 明朝" 9 pt, or an installed font with
// the same metrics.
QFont LogListFont();

// Builds every control of the main window's template inside a dialog and finds
// them again by id. The controls are children of the dialog (no layouts),
// created in template order, which is also their stacking order (later ones
// above) and their tab order. Keep this object as long as the dialog lives.
class DialogTemplate {
public:
    // Creates the controls in `dlg`, gives the dialog the template's font,
    // caption, window styles and client size.
    explicit DialogTemplate(QDialog* dlg);

    // The control of that id, or nullptr for an unknown id. Static texts and
    // group boxes (id -1) are not found by id.
    QWidget* Item(int id) const;
    // Every control, static texts and group boxes too, in template order.
    const std::vector<QWidget*>& Children() const { return m_children; }

    // The control of that id when it is of the asked kind, else nullptr.
    QLineEdit* Edit(int id) const;
    QComboBox* Combo(int id) const;
    QAbstractButton* Button(int id) const;
    // The trace log list (IDC_LOGLIST).
    CMyListBox* List() const;

    // The font the dialog and its controls use.
    QFont DialogFont() const { return m_font; }
    // Converts dialog units to pixels with the dialog font's base units.
    QRect DluToPixels(const QRect& dlu) const;

private:
    QFont m_font;
    DialogBaseUnits m_units;
    std::vector<QWidget*> m_children;
    std::unordered_map<int, QWidget*> m_byId;
};
