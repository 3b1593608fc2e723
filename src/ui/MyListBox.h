#pragma once
// The trace log list of the main window: a plain list of text lines that
// arrive as code page 932 bytes and stay in the order they were appended.
#include <QListWidget>
#include <string>

class CMyListBox : public QListWidget {
    Q_OBJECT
public:
    // Creates an empty list with single selection and scroll bars as needed.
    explicit CMyListBox(QWidget* parent = nullptr);

    // Appends a line (code page 932 bytes, up to its first NUL byte) at the
    // end; returns its index. Called for every log line, so it stays cheap.
    int AddString(const std::string& cp932);
    // Removes the line at `index`; returns the number of lines left, or -1
    // when there is no such line.
    int DeleteString(int index);
    // Number of lines in the list.
    int GetCount() const;
    // Selects the line at `index` and scrolls it into view; -1 clears the
    // selection. Returns `index`, or -1 when it cleared the selection or there
    // is no such line (then the selection stays as it was).
    int SetCurSel(int index);
    // Removes every line.
    void ResetContent();
    // The bytes of the line at `index` as they were added; empty when there is
    // no such line.
    std::string GetText(int index) const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Scrolls the current line into view at the next turn of the event loop.
    void ScheduleScroll();
    bool m_scrollPending = false;
};
