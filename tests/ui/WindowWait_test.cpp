// The window thread's wait: it ends when woken from another thread or at its
// deadline; meanwhile the window draws itself and timers fire, private
// messages to the window are held and come afterwards in their order, clicks
// and key presses on the window are dropped, and a close request (the close
// box, Esc) gives the wait up.
#include "ui/WindowWait.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Hang guard of a wait that should end early.
constexpr auto kPatience = 10s;
// Private message type of these tests (the relay's are numbered likewise).
constexpr auto kMessageType = static_cast<QEvent::Type>(QEvent::User + 123);

// A private message carrying a number, copied as the wait needs it.
class NumberedMessage : public QEvent {
public:
    explicit NumberedMessage(int n) : QEvent(kMessageType), number(n) {}
    NumberedMessage* clone() const override { return new NumberedMessage(number); }
    int number;
};

// A window with a button and a check box that records the private messages
// and paint events it gets.
class Window : public QWidget {
public:
    Window() {
        auto* layout = new QVBoxLayout(this);
        button = new QPushButton(QStringLiteral("button"), this);
        check = new QCheckBox(QStringLiteral("check"), this);
        layout->addWidget(button);
        layout->addWidget(check);
        QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
    }
    QPushButton* button;
    QCheckBox* check;
    int clicks = 0;
    int paints = 0;
    std::vector<int> messages;

protected:
    void customEvent(QEvent* event) override {
        if (event->type() == kMessageType) messages.push_back(static_cast<NumberedMessage*>(event)->number);
    }
    void paintEvent(QPaintEvent*) override { ++paints; }
};

// An object outside the window that counts the private messages it gets.
class Bystander : public QObject {
public:
    int messages = 0;

protected:
    void customEvent(QEvent*) override { ++messages; }
};

TEST(WindowWait, EndsWhenWokenFromAnotherThreadOrAtItsDeadline) {
    Window window;
    {
        WindowWait wait(&window);
        std::thread waker([&] {
            std::this_thread::sleep_for(100ms);
            wait.Wake();
        });
        EXPECT_TRUE(wait.Wait(Clock::now() + kPatience));
        waker.join();
    }
    {
        WindowWait wait(&window);
        wait.Wake();
        EXPECT_TRUE(wait.Wait(Clock::now() + kPatience)) << "a wake before the wait counts";
    }
    {
        WindowWait wait(&window);
        EXPECT_FALSE(wait.Wait(Clock::now() + 300ms));
        EXPECT_EQ(WindowWait::Current(), nullptr);
    }
}

TEST(WindowWait, WindowDrawsWhileMessagesAreHeldAndInputIsDropped) {
    Window window;
    window.show();
    Bystander bystander;
    QCoreApplication::processEvents();
    WindowWait wait(&window);
    struct {
        bool ran = false;
        bool current = false;
        int messagesDuring = -1;
        int bystanderDuring = -1;
        int paintsBefore = 0;
        int paintsDuring = 0;
    } seen;

    // First turn: act on the window as a person and as the relay would.
    QTimer::singleShot(50, &window, [&] {
        seen.ran = true;
        seen.current = WindowWait::Current() == &wait;
        seen.paintsBefore = window.paints;
        QCoreApplication::postEvent(&window, new NumberedMessage(1));
        QCoreApplication::postEvent(&window, new NumberedMessage(2));
        QCoreApplication::postEvent(&bystander, new NumberedMessage(0));
        QTest::mouseClick(window.button, Qt::LeftButton);
        QTest::keyClick(window.check, Qt::Key_Space);
        window.update();
    });
    // Second turn: see what came through, then end the wait from another thread.
    std::thread waker;
    QTimer::singleShot(300, &window, [&] {
        seen.messagesDuring = static_cast<int>(window.messages.size());
        seen.bystanderDuring = bystander.messages;
        seen.paintsDuring = window.paints - seen.paintsBefore;
        QCoreApplication::postEvent(&window, new NumberedMessage(3));
        waker = std::thread([&] { wait.Wake(); });
    });
    EXPECT_TRUE(wait.Wait(Clock::now() + kPatience));
    waker.join();

    EXPECT_TRUE(seen.ran) << "no timer ran during the wait";
    EXPECT_TRUE(seen.current);
    EXPECT_EQ(seen.messagesDuring, 0) << "a private message reached the window during the wait";
    EXPECT_EQ(seen.bystanderDuring, 1) << "messages to other objects go on";
    EXPECT_GT(seen.paintsDuring, 0) << "the window did not draw itself";
    EXPECT_EQ(window.clicks, 0);
    EXPECT_FALSE(window.check->isChecked());

    QCoreApplication::postEvent(&window, new NumberedMessage(4));
    QCoreApplication::processEvents();
    EXPECT_EQ(window.messages, (std::vector<int>{1, 2, 3, 4}));
    // Nothing is replayed, and after the wait the window takes input again.
    EXPECT_EQ(window.clicks, 0);
    EXPECT_FALSE(window.check->isChecked());
    QTest::mouseClick(window.button, Qt::LeftButton);
    EXPECT_EQ(window.clicks, 1);
}

TEST(WindowWait, ACloseRequestGivesTheWaitUpAndIsToldOnceItHasEnded) {
    // Esc closes a dialog as its close box does, wherever the focus is.
    const struct {
        const char* how;
        std::function<void(Window&)> request;
    } cases[] = {
        {"the close box", [](Window& window) { window.close(); }},
        {"Esc on the window", [](Window& window) { QTest::keyClick(&window, Qt::Key_Escape); }},
        {"Esc on a control", [](Window& window) { QTest::keyClick(window.check, Qt::Key_Escape); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Window window;
        window.show();
        Bystander relay;  // the relay the window shows: its messages are held too
        QCoreApplication::processEvents();
        WindowWait wait(&window, &relay);
        int toldDuring = -1;
        int told = 0;
        wait.SetCloseRequested([&] { ++told; });
        QTimer::singleShot(50, &window, [&] {
            QCoreApplication::postEvent(&relay, new NumberedMessage(1));
            toldDuring = told;
            c.request(window);
        });
        const auto start = Clock::now();
        EXPECT_FALSE(wait.Wait(start + kPatience)) << "the wait was not given up";
        EXPECT_LT(Clock::now() - start, kPatience);
        EXPECT_EQ(toldDuring, 0);
        EXPECT_EQ(told, 1) << "the close request was not told after the wait";
        EXPECT_TRUE(window.isVisible()) << "the close request went through during the wait";
        EXPECT_EQ(relay.messages, 0) << "the relay's message came during the wait";
        QCoreApplication::processEvents();
        EXPECT_EQ(relay.messages, 1);
    }
}

}  // namespace
