/*
 * Puts the main window's questions to the user through modal Qt boxes, or answers the same calls
 * at once when there is no display. Each box lives on the stack of its call, so nothing is kept
 * between calls and the answer is the return value alone. The headless variant replaces every box
 * and the tray query but inherits the socket probe.
 */
#include "ui/DialogSeam.h"

#include "platform/StandardError.h"
#include "ui/BoxCaption.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

int DialogSeam::AskYesNoCancel(QWidget* parent, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::NoButton, parent);
    QPushButton* yes = box.addButton(QString::fromUtf8("はい"), QMessageBox::YesRole);
    QPushButton* no = box.addButton(QString::fromUtf8("いいえ"), QMessageBox::NoRole);
    QPushButton* cancel = box.addButton(QString::fromUtf8("キャンセル"), QMessageBox::RejectRole);
    box.setDefaultButton(yes);
    box.setEscapeButton(cancel);
    FitCaption(box);
    box.exec();
    if (box.clickedButton() == yes) return IDYES;
    if (box.clickedButton() == no) return IDNO;
    // Escape, mapped to the cancel button above, ends here, as does a box closed with no button
    // clicked.
    return IDCANCEL;
}

void DialogSeam::ShowErrorBox(QWidget* parent, const QString& caption, const QString& text) {
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, parent);
    FitCaption(box);
    box.exec();
}

QString DialogSeam::AskSaveLogPath(QWidget* parent) {
    // Qt's own box, never the desktop's: only Qt's adds the default extension
    // to a name typed without one. It asks before overwriting by itself.
    QFileDialog box(parent);
    box.setOption(QFileDialog::DontUseNativeDialog);
    box.setAcceptMode(QFileDialog::AcceptSave);
    box.setFileMode(QFileDialog::AnyFile);
    box.setNameFilters({QString::fromUtf8("ログファイル(*.log)"), QString::fromUtf8("全てのファイル(*.*)")});
    // A typed "trace" comes back as "trace.log"; "trace.txt" keeps its own ending.
    box.setDefaultSuffix(QStringLiteral("log"));
    box.selectFile(QStringLiteral("trace.log"));
    // The emptiness test guards front(), which is undefined on an empty list.
    if (box.exec() != QDialog::Accepted || box.selectedFiles().isEmpty()) return {};
    return box.selectedFiles().front();
}

bool DialogSeam::TrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

bool DialogSeam::SocketStartup() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Nothing runs between the failed call and this return, so errno still holds socket()'s
    // reason.
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Gives the same answer as a dismissed box.
int HeadlessSeam::AskYesNoCancel(QWidget*, const QString&, const QString&) { return IDCANCEL; }

void HeadlessSeam::ShowErrorBox(QWidget*, const QString& caption, const QString& text) {
    SayOnStandardError(caption.toStdString() + ": " + text.toStdString());
}

QString HeadlessSeam::AskSaveLogPath(QWidget*) { return {}; }

bool HeadlessSeam::TrayAvailable() { return false; }
