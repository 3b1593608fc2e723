#pragma once
// The trace log list of the main window: a plain list of text lines that
// arrive as code page 932 bytes and stay in the order they were appended, with
// single selection and scroll bars as needed. The horizontal scroll bar reaches
// the end of the widest line in the list; no line is cut short on the screen.
//
// The list draws its lines itself, and only what shows: a line is converted
// for the screen and measured once, when the list first needs it (never while
// the list is hidden), and the scroll bars, the scrolling to the current line
// and the picture are brought up to date at the end of the turn of the event
// loop, however many lines came in that turn, and at most about once per frame
// of a screen, however many turns came in that frame.
#include "ui/ListLines.h"
#include "ui/TextAdvances.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QImage>
#include <QPalette>
#include <QTimer>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

class CMyListBox : public QAbstractScrollArea {
    Q_OBJECT
public:
    // Creates an empty list with single selection and scroll bars as needed.
    explicit CMyListBox(QWidget* parent = nullptr);

    // Appends a line (code page 932 bytes, up to its first NUL byte) at the
    // end; returns its index. Called for every log line, so it stays cheap.
    int AddString(std::string_view cp932);
    // Removes the line at `index`; returns the number of lines left, or -1
    // when there is no such line.
    int DeleteString(int index);
    // Number of lines in the list.
    int GetCount() const;
    // Selects the line at `index` and scrolls it into view (by the end of the
    // current turn of the event loop); -1 clears the selection. Returns
    // `index`, or -1 when it cleared the selection or there is no such line
    // (then the selection stays as it was).
    int SetCurSel(int index);
    // The selected line's index, or -1 when no line is selected.
    int GetCurSel() const;
    // The index of the line at the top of the list's window.
    int GetTopIndex() const;
    // Removes every line.
    void ResetContent();
    // The bytes of the line at `index` as they were added; empty when there is
    // no such line.
    std::string GetText(int index) const;
    // The text of the line at `index` as the list shows it; empty when there
    // is no such line.
    QString DisplayText(int index) const;

protected:
    // Draws the rows that show, from their kept pictures.
    void paintEvent(QPaintEvent* event) override;
    // Keeps the scroll bars, and the selected line in view, as the window's size changes.
    void resizeEvent(QResizeEvent* event) override;
    // Catches up with the lines added while hidden.
    void showEvent(QShowEvent* event) override;
    // Follows changes of font, style and activation.
    void changeEvent(QEvent* event) override;
    // A click or a drag selects the line under the mouse; the keys move the
    // selection (arrows, page keys, Home, End) or scroll sideways (left, right).
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // The selected line carries the focus frame while the list has the focus.
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    // What a picture of a row depends on besides its line.
    struct RowLook {
        int scrollX = 0;
        int width = 0;
        qreal pixelRatio = 1;
        qint64 palette = 0;
        QPalette::ColorGroup group = QPalette::Active;
        bool operator==(const RowLook&) const = default;
    };

    // Asks for one update at the end of the current turn of the event loop,
    // or at the end of the frame when the last update is more recent than that.
    void ScheduleUpdate();
    // Brings the scroll bars, the scrolling to the current line and the
    // picture up to date.
    void UpdateNow();
    // Sets the ranges and steps of both scroll bars for the lines and the
    // window's size.
    void UpdateScrollBars();
    // Scrolls so that the line at `index` shows whole, when it does not.
    void EnsureVisible(int index);
    // Takes the row height, the text's place in a row and the advances from
    // the current font and style.
    void UpdateRowMetrics();
    // Lines that show whole in the window (at least 1).
    int WholeRows() const;
    // The row rectangle of the line at `index`, in the window's coordinates.
    QRect RowRect(int index) const;
    // The line under `y` (window coordinates), or -1.
    int LineAt(int y) const;
    // Makes the line at `index` the selected one, as a click or a key does.
    void SelectByUser(int index);
    // Repaints the row of the line at `index`, when it shows.
    void UpdateRow(int index);

    // The picture of the line at `index`, drawn once and kept while it shows.
    const QImage& RowPicture(int index, bool selected);
    // Draws the line at `index` into `rect` of `painter`.
    void DrawRow(QPainter& painter, const QRect& rect, int index, bool selected);
    // Frames `rect` as the row that has the focus.
    void DrawFocusFrame(QPainter& painter, const QRect& rect);
    // Lets go of the pictures of rows that do not show.
    void ForgetHiddenPictures();
    // What pictures of rows drawn now depend on.
    RowLook CurrentLook() const;
    // The palette's colours that apply now: disabled, active or inactive.
    QPalette::ColorGroup ColorGroup() const;

    ListLines m_lines;
    int m_current = -1;              // the selected line, or -1
    bool m_scrollToCurrent = false;  // the selected line is to be scrolled into view
    QTimer m_updateTimer;            // runs while an update is due
    QElapsedTimer m_sinceUpdate;     // since the last update

    TextAdvances m_advances;
    int m_rowHeight = 1;
    int m_baseline = 0;    // from the top of a row
    int m_textMargin = 0;  // left of the text, and right of the widest line

    // Pictures of the rows that showed at the last paint, by line id; the
    // lowest bit of the key is 1 for the selected look.
    std::unordered_map<std::uint64_t, QImage> m_rowPictures;
    RowLook m_picturesLook;
};
