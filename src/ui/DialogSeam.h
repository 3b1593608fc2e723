#pragma once
// What the main window asks of the person in front of it and of the desktop:
// message boxes, the save-as box, the tray, the socket start-up. Tests answer
// them through a subclass.
#include <QString>

class QWidget;

inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;
inline constexpr int IDCANCEL = 2;

class DialogSeam {
public:
    virtual ~DialogSeam() = default;

    // The three-way question (はい / いいえ / キャンセル), はい the default button.
    // Returns IDYES, IDNO or IDCANCEL.
    virtual int AskYesNoCancel(QWidget* parent, const QString& caption, const QString& text);
    // An error box with an OK button; returns when it is closed.
    virtual void ShowErrorBox(QWidget* parent, const QString& caption, const QString& text);
    // The save-as box for the trace log; the chosen path, or empty when cancelled.
    virtual QString AskSaveLogPath(QWidget* parent);
    // Whether a notification area exists to hide the window in.
    virtual bool TrayAvailable();
    // Prepares the socket support; false (errno set) when sockets cannot be used.
    virtual bool SocketStartup();
};

// The seam of a relay without a display: boxes become lines on standard error,
// questions are never asked, and there is no tray.
class HeadlessSeam : public DialogSeam {
public:
    int AskYesNoCancel(QWidget* parent, const QString& caption, const QString& text) override;
    void ShowErrorBox(QWidget* parent, const QString& caption, const QString& text) override;
    QString AskSaveLogPath(QWidget* parent) override;
    bool TrayAvailable() override;
};
