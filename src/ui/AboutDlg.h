#pragma once
// The About box: the application icon, the program's name and version, and
// an OK button. Shown modally from the About item of the main window's menu.
#include <QDialog>

class QPushButton;

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    // Builds the box with its controls; show it with exec().
    explicit CAboutDlg(QWidget* parent = nullptr);

    // The OK button, which closes the box (also on Enter: it is the default).
    QPushButton* OkButton() const { return m_ok; }

private:
    QPushButton* m_ok = nullptr;
};
