#pragma once
// The target of the relay's private messages: the main window. Any thread may
// post; the message is handled later on the window's own thread, in the order
// of posting.
#include <cstdint>

class MessageWindow {
public:
    virtual ~MessageWindow() = default;

    // Queues message `msg` with its two parameters for the window's thread and
    // returns at once. Safe to call from any thread.
    virtual void PostMessage(unsigned msg, std::uintptr_t wParam, std::intptr_t lParam) = 0;
};
