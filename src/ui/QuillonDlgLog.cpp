// The trace log of the main window: the list, the history, the daily file,
// saving, clearing and the error box.
#include "log/DailyLog.h"
#include "platform/Codepage.h"
#include "platform/SystemError.h"
#include "ui/MyListBox.h"
#include "ui/QuillonDlg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr int kListLineBytes = 256;  // bytes of a line the list shows
constexpr int kListLines = 200;      // lines the list keeps

// Lines being added right now; a line added from inside another is dropped.
int s_nAddLogNesting = 0;

}  // namespace

void CRelayDlg::AddLog(const char* pszLine, int nLen) {
    if (s_nAddLogNesting != 0) return;
    ++s_nAddLogNesting;
    const int n = std::min(std::max(nLen, 0), kListLineBytes);
    m_listLog->AddString(std::string_view(pszLine, strnlen(pszLine, static_cast<std::size_t>(n))));
    if (m_listLog->GetCount() > kListLines) m_listLog->DeleteString(0);
    m_listLog->SetCurSel(m_listLog->GetCount() - 1);
    m_history.AppendHistory(pszLine, nLen);
    WriteDailyLog(pszLine, nLen);
    if (m_context.headless) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        const std::string text = Cp932ToUtf8(std::string_view(pszLine, static_cast<std::size_t>(std::max(nLen, 0))));
        std::printf("%s%s\n", DailyLogStamp(local).c_str(), text.c_str());
        std::fflush(stdout);
    }
    --s_nAddLogNesting;
}

void CRelayDlg::WriteDailyLog(const char* pszLine, int nLen) {
    if (!m_bAutoLogSave) return;
    WriteDailyLogLine(m_context.logDir, pszLine, nLen, std::time(nullptr));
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
