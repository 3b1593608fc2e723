#include "ui/MyListBox.h"

#include "platform/Codepage.h"

#include <QByteArray>
#include <cstring>
#include <string_view>

namespace {

// Item data role that keeps a line's bytes as they were added.
constexpr int kBytesRole = Qt::UserRole;

}  // namespace

CMyListBox::CMyListBox(QWidget* parent) : QListWidget(parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setSortingEnabled(false);
    // Every line is one text line of the same font: no per-item measuring.
    setUniformItemSizes(true);
}

int CMyListBox::AddString(const std::string& cp932) {
    // The list holds text lines: a line ends at its first NUL byte.
    const std::string_view line(cp932.c_str(), std::strlen(cp932.c_str()));
    // A cut lone lead byte is dropped by the conversion.
    auto* item = new QListWidgetItem(QString::fromStdString(Cp932ToUtf8(line)));
    item->setData(kBytesRole, QByteArray(line.data(), static_cast<qsizetype>(line.size())));
    addItem(item);
    return count() - 1;
}

int CMyListBox::DeleteString(int index) {
    if (index < 0 || index >= count()) return -1;
    delete takeItem(index);
    return count();
}

int CMyListBox::GetCount() const {
    return count();
}

int CMyListBox::SetCurSel(int index) {
    if (index == -1) {
        clearSelection();
        setCurrentRow(-1);
        return -1;
    }
    if (index < 0 || index >= count()) return -1;
    setCurrentRow(index);
    scrollToItem(item(index));
    return index;
}

void CMyListBox::ResetContent() {
    clear();
}

std::string CMyListBox::GetText(int index) const {
    const QListWidgetItem* line = item(index);
    if (line == nullptr) return {};
    return line->data(kBytesRole).toByteArray().toStdString();
}
