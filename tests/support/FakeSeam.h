#pragma once
// A DialogSeam that answers the window's questions from the test and records
// every box it was asked to show.
#include "ui/DialogSeam.h"

#include <QString>
#include <utility>
#include <vector>

class FakeSeam : public DialogSeam {
public:
    int answer = IDCANCEL;    // the answer to the exit question
    int questions = 0;        // how often it was asked
    QString lastQuestion;
    std::vector<std::pair<QString, QString>> errors;  // caption, text
    QString savePath;         // the save-as answer; empty: cancelled
    bool tray = true;
    bool socketStartupOk = true;

    int AskYesNoCancel(QWidget*, const QString&, const QString& text) override {
        ++questions;
        lastQuestion = text;
        return answer;
    }
    void ShowErrorBox(QWidget*, const QString& caption, const QString& text) override {
        errors.emplace_back(caption, text);
    }
    QString AskSaveLogPath(QWidget*) override { return savePath; }
    bool TrayAvailable() override { return tray; }
    bool SocketStartup() override { return socketStartupOk; }
};
