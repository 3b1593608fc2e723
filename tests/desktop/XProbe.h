#pragma once
// The X server as a plain client sees it (its own Xlib connection, apart from
// Qt's): windows found by title, their rectangles with and without the frame,
// the window manager and the tray, and real input through the XTEST extension.
// Besides, a window manager of the tests' own that is as slow as a test wants.
// Xlib's headers stay in XProbe.cpp: their macros clash with Qt's.
#include <QMargins>
#include <QRect>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

// An X window id.
using XWindow = unsigned long;

class XProbe {
public:
    // Connects to `display` (":N"); ok() tells whether that worked.
    explicit XProbe(const std::string& display);
    ~XProbe();
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;
    bool ok() const { return m_dpy != nullptr; }

    // Viewable windows whose title (_NET_WM_NAME, else WM_NAME) holds `part`,
    // in the order of the window tree.
    std::vector<XWindow> FindWindows(const std::string& part);
    // Every window whose title holds `part` and that a window manager keeps a
    // state for (WM_STATE), viewable or not: a minimized window too.
    std::vector<XWindow> FindManaged(const std::string& part);
    // The window's title, empty when it has none or is gone.
    std::string Title(XWindow window);
    // Whether the window exists and is viewable (mapped, with all its ancestors).
    bool Viewable(XWindow window);
    // The window's own area in root coordinates; empty when it is gone.
    QRect ClientRect(XWindow window);
    // The rectangle of the window with its frame: its ancestor just below the
    // root (the window itself without a window manager), border included.
    QRect OuterRect(XWindow window);
    // Whether a window manager has put the window into a frame.
    bool Framed(XWindow window);
    // The ICCCM state the window manager keeps in WM_STATE: 1 normal, 3
    // iconic, 0 withdrawn; -1 when the property is missing.
    int WmState(XWindow window);

    // A window manager runs on the screen (it owns the WM_Sn selection).
    bool WindowManagerRunning();
    // Maps a window of its own and waits up to `ms` for the window manager to
    // take it (WM_STATE set); destroys it again. A manager that has just
    // taken the screen may drop the map requests of its first moments.
    bool ManagesANewWindow(int ms);
    // A tray (system tray selection owner) runs on the screen.
    bool TrayRunning();
    // The icons in the tray: viewable windows of other programs embedded
    // into the panel's window.
    std::vector<XWindow> TrayIcons();

    // The window that has the keyboard focus (0 for none, 1 for PointerRoot).
    XWindow Focus();
    // Whether the keyboard focus is on `window` or a window inside it.
    bool HasFocus(XWindow window);

    // Asks the window to close, as the close box of its frame does
    // (WM_DELETE_WINDOW).
    void Close(XWindow window);
    // Presses and releases a key (an X keysym name: "Return", "Escape", "a")
    // through XTEST; it goes where the keyboard focus is.
    void Key(const char* keysymName);
    // Types text of lowercase letters, digits, '.' and '/' through XTEST.
    void Type(const std::string& text);
    // Moves the pointer to `x`, `y` (root coordinates) and clicks `button`.
    void Click(int x, int y, int button = 1);
    // Waits until the server has handled every request sent so far.
    void Sync();

    // Lays a window of one colour (0xRRGGBB) over `rect` (root coordinates),
    // above every other and out of the window manager's hands; the windows
    // below lose those pixels until they draw them again. Returns its id.
    XWindow Cover(const QRect& rect, unsigned long rgb);
    // Destroys a window this probe made; the windows below get that area back
    // to draw.
    void Destroy(XWindow window);
    // The process id the window's program gave it (_NET_WM_PID), or -1.
    long Pid(XWindow window);

private:
    unsigned long Intern(const char* name);
    std::vector<XWindow> Children(XWindow window);
    XWindow TopLevelOf(XWindow window);
    bool HasClass(XWindow window);
    void Walk(XWindow window, const std::string& part, std::vector<XWindow>& found);

    struct _XDisplay* m_dpy = nullptr;
    XWindow m_root = 0;
};

// A window manager of the tests' own, on an Xlib connection of its own, for
// the moments a real one leaves to chance. It frames every window that asks
// to be mapped as a reparenting manager does (a frame of kFrame's margins, told
// in _NET_FRAME_EXTENTS), and holds every request of a framed window to move,
// resize or restack itself until the test has it carried out: a manager as
// slow as the test wants it. It acts only in its calls, on the test's thread.
class HeldWindowManager {
public:
    // The frame around each window: left, top, right and bottom.
    static constexpr QMargins kFrame{3, 21, 3, 4};

    // Takes the screen of `display` (":N"); ok() tells whether it could (no
    // other window manager runs there).
    explicit HeldWindowManager(const std::string& display);
    ~HeldWindowManager();
    HeldWindowManager(const HeldWindowManager&) = delete;
    HeldWindowManager& operator=(const HeldWindowManager&) = delete;
    bool ok() const { return m_ok; }

    // Handles what the X server sent: frames and shows the windows that ask
    // to be mapped, lets go of those that leave, and holds their requests.
    void Poll();
    // The held requests: all of them, or those that move or resize a window.
    int Held() const { return static_cast<int>(m_held.size()); }
    int HeldMovesOrResizes() const;
    // Carries out the held requests that only restack a window, answering
    // each with the window's rectangle as it is (a ConfigureNotify the
    // manager sends, as ICCCM has it); the others stay held.
    void CarryOutRestacks();
    // Carries out every held request, in order.
    void CarryOutAll();

private:
    // A framed window: its frame and its own rectangle in root coordinates.
    struct Client {
        unsigned long frame = 0;
        QRect rect;
    };
    // A held request: the window, which of its values it sets, and those values.
    struct Request {
        unsigned long window = 0;
        unsigned long mask = 0;
        QRect rect;
    };
    void Manage(unsigned long window);
    void Unmanage(unsigned long window);
    void CarryOut(const Request& request);
    // Sends `window` its rectangle as the manager gave it.
    void Notify(unsigned long window);
    // Whether the window wants its position taken as its own (static
    // gravity), not as its frame's.
    bool PlacedByItself(unsigned long window);
    unsigned long Intern(const char* name);

    struct _XDisplay* m_dpy = nullptr;
    unsigned long m_root = 0;
    bool m_ok = false;
    std::map<unsigned long, Client> m_clients;
    std::deque<Request> m_held;
};
