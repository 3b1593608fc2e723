// The trace log of the main window: the list, the history, the daily file,
// the copy on standard output, saving, clearing and the error box.
#include "log/StdoutLog.h"
#include "platform/Codepage.h"
#include "platform/SystemError.h"
#include "ui/MyListBox.h"
#include "ui/QuillonDlg.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

constexpr std::size_t kListLineBytes = 256;  // bytes of a line the list shows
constexpr int kListLines = 200;              // lines the list keeps

// Lines being added right now; a line added from inside another is dropped.
int s_nAddLogNesting = 0;

}  // namespace

void CRelayDlg::StartLogSinks() {
    m_dailyLog.SetFolder(m_context.logDir);
    if (m_context.headless) m_stdoutLog = std::make_unique<StdoutLog>(STDOUT_FILENO, STDERR_FILENO);
}

void CRelayDlg::AddLog(const char* pszLine, int nLen) {
    if (s_nAddLogNesting != 0) return;
    AddLog(LogLine(std::string(pszLine, static_cast<std::size_t>(std::max(nLen, 0)))));
}

void CRelayDlg::AddLog(LogLine line) {
    if (s_nAddLogNesting != 0) return;
    ++s_nAddLogNesting;
    const std::time_t now = std::time(nullptr);
    ShowLogLine(line, now);
    // The daily file's own error lines are shown like any other line.
    for (std::string& error : WriteDailyLog(line, now)) ShowLogLine(LogLine(std::move(error)), now);
    --s_nAddLogNesting;
}

void CRelayDlg::ShowLogLine(const LogLine& line, std::time_t now) {
    // Only the list's part of a data line is rendered here.
    const std::string shown = line.Prefix(kListLineBytes);
    m_listLog->AddString(std::string_view(shown.data(), strnlen(shown.data(), shown.size())));
    if (m_listLog->GetCount() > kListLines) m_listLog->DeleteString(0);
    m_listLog->SetCurSel(m_listLog->GetCount() - 1);
    m_history.AppendHistory(line);
    if (m_stdoutLog) m_stdoutLog->Copy(line, now);
}

std::vector<std::string> CRelayDlg::WriteDailyLog(const LogLine& line, std::time_t now) {
    if (!m_bAutoLogSave) {
        m_dailyLog.Close();
        return {};
    }
    return m_dailyLog.Append(line, now);
}

std::string CRelayDlg::LastErrorText() { return SystemErrorText(errno); }

void CRelayDlg::ShowError(const QString& strCaption, const char* pszMessage) {
    const std::string text = pszMessage ? std::string(pszMessage) : LastErrorText();
    m_seam->ShowErrorBox(this, strCaption, QString::fromStdString(Cp932ToUtf8(text)));
}

void CRelayDlg::OnLogSave() {
    UpdateData(true);
    const QString path = m_seam->AskSaveLogPath(this);
    if (path.isEmpty()) return;
    switch (m_history.SaveTo(path.toStdString())) {
    case LogHistory::SaveResult::OpenFailed:
        ShowError(QString::fromUtf8("ファイルオープンエラー"), nullptr);
        return;
    case LogHistory::SaveResult::WriteFailed:
        ShowError(QString::fromUtf8("ファイル書き込みエラー"), nullptr);
        break;
    case LogHistory::SaveResult::Ok:
        break;
    }
    UpdateData(false);
}

void CRelayDlg::OnLogClear() {
    UpdateData(true);
    m_listLog->ResetContent();
    m_history.Clear();
    UpdateData(false);
}
