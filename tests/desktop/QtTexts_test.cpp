// Japanese all the way: Qt's own texts in the window (the save-as box, the
// edit fields' context menu) come from Qt's Japanese translation, the save-as
// box adds the extension "log" to a name typed without one, and message boxes
// are wide enough for their whole caption.
#include "Desktop.h"
#include "DesktopDialog.h"
#include "ui/BoxCaption.h"
#include "ui/DialogSeam.h"
#include "ui/DialogTemplate.h"
#include "ui/QtJapanese.h"
#include "ui/Resource.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Whether `text` holds a Japanese character (kana or kanji): an English text
// left untranslated holds none.
bool HasJapanese(const QString& text) {
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if ((u >= 0x3040 && u <= 0x30FF) || (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0xFF66 && u <= 0xFF9F)) return true;
    }
    return false;
}

// Every text a person reads in `box`: its title, its labels and its buttons.
std::vector<QString> ShownTexts(QWidget* box) {
    std::vector<QString> texts{box->windowTitle()};
    for (QLabel* label : box->findChildren<QLabel*>())
        if (label->isVisible() && !label->text().isEmpty() && label->pixmap().isNull()) texts.push_back(label->text());
    for (QAbstractButton* button : box->findChildren<QAbstractButton*>())
        if (button->isVisible() && !button->text().isEmpty()) texts.push_back(button->text());
    return texts;
}

// The texts of `box` that are not Japanese, other than names the test typed.
std::vector<std::string> EnglishTexts(QWidget* box, const QString& typed = {}) {
    std::vector<std::string> english;
    for (const QString& text : ShownTexts(box))
        if (!HasJapanese(text) && !(!typed.isEmpty() && text.contains(typed))) english.push_back(text.toStdString());
    return english;
}

class QtTextsTest : public DesktopDialogTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(InstallQtJapanese()) << "qtbase_ja is not installed (qt6-translations-l10n)";
        // The save-as box starts in the current folder.
        ASSERT_TRUE(getcwd(m_savedCwd, sizeof m_savedCwd));
        ASSERT_EQ(chdir(m_dir.path().c_str()), 0);
    }
    void TearDown() override {
        EXPECT_EQ(chdir(m_savedCwd), 0);
        DesktopDialogTest::TearDown();
    }

    // Runs the relay's save-as box: `answer` gets it once it shows.
    QString AskSaveLogPath(std::function<void(QFileDialog*)> answer) {
        OnNextModal([answer](QWidget* box) {
            if (auto* dialog = qobject_cast<QFileDialog*>(box)) {
                // The box remembers the last folder of the process; the
                // test's files are in the current one.
                dialog->setDirectory(QDir::currentPath());
                answer(dialog);
            } else {
                box->close();
            }
        });
        DialogSeam seam;
        return seam.AskSaveLogPath(nullptr);
    }

    // Types `name` into the box's file name field and presses Enter.
    static void TypeNameAndEnter(QFileDialog* box, const QString& name) {
        auto* field = box->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_TRUE(field);
        field->selectAll();
        QTest::keyClicks(field, name);
        QTest::keyClick(field, Qt::Key_Return);
    }

    char m_savedCwd[4096] = {};
};

TEST_F(QtTextsTest, TheSaveAsBoxSpeaksJapaneseAndAddsTheLogExtension) {
    std::vector<std::string> english;
    QString initialName, filters;
    const QString path = AskSaveLogPath([&](QFileDialog* box) {
        english = EnglishTexts(box, QStringLiteral("trace.log"));
        initialName = box->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
        filters = box->nameFilters().join(QStringLiteral("|"));
        TypeNameAndEnter(box, QStringLiteral("saved1"));
    });
    EXPECT_EQ(english, std::vector<std::string>{}) << "texts left in English";
    EXPECT_EQ(initialName.toStdString(), "trace.log");
    EXPECT_EQ(filters.toStdString(), "ログファイル(*.log)|全てのファイル(*.*)");
    EXPECT_EQ(path.toStdString(), m_dir.file("saved1.log"));
}

TEST_F(QtTextsTest, AnExistingFileIsReplacedOnlyAfterAJapaneseQuestion) {
    ASSERT_TRUE(WriteFileBytes(m_dir.file("saved1.log"), "old\r\n"));
    const struct {
        const char* answer;
        QMessageBox::StandardButton button;
        std::string expected;
    } cases[] = {
        {"いいえ: back to the box, then cancelled", QMessageBox::No, ""},
        {"はい: the name is taken", QMessageBox::Yes, m_dir.file("saved1.log")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        std::vector<std::string> english;
        QString question;
        const QString path = AskSaveLogPath([&](QFileDialog* box) {
            OnNextModal([&, box](QWidget* overwrite) {
                auto* asked = qobject_cast<QMessageBox*>(overwrite);
                if (!asked) {
                    overwrite->close();
                    return;
                }
                question = asked->text();
                english = EnglishTexts(asked, QStringLiteral("saved1.log"));
                asked->button(c.button)->click();
                // いいえ leaves the save-as box open.
                if (c.button == QMessageBox::No) box->reject();
            });
            TypeNameAndEnter(box, QStringLiteral("saved1"));
        });
        EXPECT_TRUE(question.contains(QStringLiteral("saved1.log"))) << question.toStdString();
        EXPECT_TRUE(HasJapanese(question)) << question.toStdString();
        EXPECT_EQ(english, std::vector<std::string>{}) << "texts left in English";
        EXPECT_EQ(path.toStdString(), c.expected);
    }
    EXPECT_EQ(ReadFileBytes(m_dir.file("saved1.log")), "old\r\n") << "the box itself writes nothing";
}

TEST_F(QtTextsTest, TheEditFieldsContextMenuSpeaksJapanese) {
    CRelayDlg& dlg = StartDialog();
    for (int id : {IDC_PORTNAME, IDC_TCPPORT, IDC_IPADDR, IDC_BAUDRATE, IDC_PARITYCHAR}) {
        std::unique_ptr<QMenu> menu(dlg.Template().Edit(id)->createStandardContextMenu());
        for (QAction* action : menu->actions())
            if (!action->isSeparator()) {
                EXPECT_TRUE(HasJapanese(action->text())) << id << ": " << action->text().toStdString();
            }
    }
}

TEST_F(QtTextsTest, MessageBoxesAreWideEnoughForTheirCaption) {
    const QString captions[] = {QString::fromUtf8("ファイル書き込みエラー"), QString::fromUtf8("ファイルオープンエラー"),
                                QString::fromUtf8("ソケット初期化エラー"), QString::fromUtf8("TCP/IP-RS232C中継機(12345678)")};
    for (const QString& caption : captions) {
        SCOPED_TRACE(caption.toStdString());
        int width = 0;
        OnNextModal([&](QWidget* box) {
            width = box->width();
            box->close();
        });
        DialogSeam().ShowErrorBox(nullptr, caption, QStringLiteral("x"));
        EXPECT_GE(width, CaptionWidth(caption));
    }
    int width = 0;
    OnNextModal([&](QWidget* box) {
        width = box->width();
        box->close();
    });
    const QString caption = QString::fromUtf8("TCP/IP-RS232C中継機(a-long-instance-name)");
    EXPECT_EQ(DialogSeam().AskYesNoCancel(nullptr, caption, QStringLiteral("?")), IDCANCEL);
    EXPECT_GE(width, CaptionWidth(caption));
}

// The relay program itself loads the translation when it starts with a window.
using ProgramTextsTest = DesktopTest;

TEST_F(ProgramTextsTest, TheRelaysSaveAsBoxHasAJapaneseTitle) {
    ASSERT_TRUE(InstallQtJapanese());
    const QString title = QCoreApplication::translate("QFileDialog", "Save As");
    ASSERT_TRUE(HasJapanese(title)) << title.toStdString();
    TempDir dir;
    const std::string instance = UniqueInstance("texts");
    auto relay = StartQuillon({instance}, dir.path());
    const std::optional<XWindow> window = WaitForWindow("TCP/IP-RS232C中継機(" + instance + ")");
    ASSERT_TRUE(window) << relay->err();
    // Where "LOG保存" is: the program lays its window out as this process does.
    QDialog layout;
    const QRect button = DialogTemplate(&layout).Item(IDC_LOG_SAVE)->geometry();
    const QPoint click = X().ClientRect(*window).topLeft() + button.center();
    X().Click(click.x(), click.y());
    EXPECT_TRUE(AnswerBox(title.toStdString(), "Escape")) << "no save-as box titled " << title.toStdString();
    X().Close(*window);
    EXPECT_TRUE(AnswerExitQuestion("Return"));
    EXPECT_EQ(relay->Wait(20000), 0) << relay->err();
}

}  // namespace
