/*
 * Looks at an X screen, acts on it as a person's mouse and keyboard would, and can play a window
 * manager that holds requests back. The probe keeps no picture of the screen: each question goes
 * to the server again, and a window that has vanished gives an empty, zero or -1 answer. The held
 * window manager has its own connection and works only while it is called. Poll frames windows
 * that ask to be mapped and queues what framed windows ask for, and the CarryOut methods later
 * apply the queue. Both sides install the same X error handler, whose last code tells the manager
 * whether it got the screen.
 */
#include "XProbe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <algorithm>
#include <cstring>
#include <unistd.h>

namespace {

// Pause between two looks at the server while waiting for it.
constexpr int kPollMs = 5;

// The code of the last X error, for a caller that asks whether a request failed.
int g_lastXError = Success;

// Windows come and go while a test looks at them: an X error (BadWindow for
// a window just destroyed) is an answer, never a reason to end the process.
int IgnoreXError(Display*, XErrorEvent* error) {
    // Errors arrive some time after the request that caused them, so a caller must sync, reset
    // this, send its request and sync again before it reads the code.
    g_lastXError = error->error_code;
    return 0;
}

// One property of a window as bytes; empty when it is missing.
std::string PropertyBytes(Display* dpy, Window window, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so up to 65536 * 4 = 262144 bytes are read. A missing
    // property still returns Success, but with no data.
    if (XGetWindowProperty(dpy, window, property, 0, 1 << 16, False, type, &actualType, &format, &count, &after,
                           &data) != Success || !data)
        return {};
    std::string bytes;
    // For a property of another type the server reports the real type and sends no content, so a
    // mismatch ends as an empty string. Text has format 8, so count is its number of bytes.
    if (actualType == type) bytes.assign(reinterpret_cast<char*>(data), count * static_cast<unsigned>(format / 8));
    XFree(data);
    return bytes;
}

// A property that holds one 32-bit item (Xlib hands it over as a long).
std::optional<long> PropertyLong(Display* dpy, Window window, Atom property, Atom type) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, window, property, 0, 1, False, type, &actualType, &format, &count, &after,
                           &data) != Success || !data)
        return std::nullopt;
    std::optional<long> value;
    // A property of another type comes back with a count of 0, so the count must be checked before
    // the first item is read.
    if (actualType != None && format == 32 && count >= 1) value = *reinterpret_cast<long*>(data);
    XFree(data);
    return value;
}

}  // namespace

XProbe::XProbe(const std::string& display) {
    // Xlib has one error handler for the whole process, so this also covers other Xlib connections
    // in it.
    XSetErrorHandler(IgnoreXError);
    // A failed connection leaves m_dpy null. FindManaged, FindWindows and Sync then do nothing;
    // the methods that send requests without a check need an open connection.
    m_dpy = XOpenDisplay(display.c_str());
    if (m_dpy) m_root = DefaultRootWindow(m_dpy);
}

XProbe::~XProbe() {
    if (m_dpy) XCloseDisplay(m_dpy);
}

// False has the server create a name it does not know yet, so an unused name still gives a usable
// atom.
unsigned long XProbe::Intern(const char* name) { return XInternAtom(m_dpy, name, False); }

std::vector<XWindow> XProbe::Children(XWindow window) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<XWindow> out;
    // Fails when the window was destroyed in the meantime; the caller then sees a window without
    // children.
    if (!XQueryTree(m_dpy, window, &root, &parent, &children, &count)) return out;
    out.assign(children, children + count);
    if (children) XFree(children);
    return out;
}

// Climbs from parent to parent until the next one is the root. For a client in a frame on the
// root, the first round moves to the frame and the second returns it; an unframed window returns
// itself. The result is 0 when a window vanishes on the way or the tree is deeper than 64 levels.
XWindow XProbe::TopLevelOf(XWindow window) {
    for (int depth = 0; depth < 64; ++depth) {
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_dpy, window, &root, &parent, &children, &count)) return 0;
        if (children) XFree(children);
        if (parent == root || parent == None) return window;
        window = parent;
    }
    return 0;
}

std::string XProbe::Title(XWindow window) {
    std::string title = PropertyBytes(m_dpy, window, Intern("_NET_WM_NAME"), Intern("UTF8_STRING"));
    // The older property is read only in its Latin-1 form (STRING); one stored with another type,
    // such as COMPOUND_TEXT, counts as no title.
    if (title.empty()) title = PropertyBytes(m_dpy, window, XA_WM_NAME, XA_STRING);
    return title;
}

bool XProbe::Viewable(XWindow window) {
    XWindowAttributes a{};
    // IsViewable needs the window and all its ancestors to be mapped, so a mapped client in an
    // unmapped frame is not viewable.
    return XGetWindowAttributes(m_dpy, window, &a) && a.map_state == IsViewable;
}

void XProbe::Walk(XWindow window, const std::string& part, std::vector<XWindow>& found) {
    for (XWindow child : Children(window)) {
        // Nothing below an unviewable window can be viewable, so its whole subtree is skipped.
        if (!Viewable(child)) continue;
        const std::string title = Title(child);
        // The search goes on below a match, so a frame that bears the title itself is listed ahead
        // of the client inside it.
        if (!title.empty() && title.find(part) != std::string::npos) found.push_back(child);
        Walk(child, part, found);
    }
}

// Searches the whole tree without asking whether a window is viewable, so it also finds minimized
// windows, which FindWindows leaves out.
std::vector<XWindow> XProbe::FindManaged(const std::string& part) {
    std::vector<XWindow> found;
    std::vector<XWindow> todo{m_root};
    while (m_dpy && !todo.empty()) {
        const XWindow window = todo.back();
        todo.pop_back();
        for (XWindow child : Children(window)) {
            const std::string title = Title(child);
            // WmState gives -1 where the property is missing, so this keeps windows that carry a
            // state, whichever it is, and drops frames and helper windows that have none.
            if (!title.empty() && title.find(part) != std::string::npos && WmState(child) >= 0) found.push_back(child);
            todo.push_back(child);
        }
    }
    return found;
}

std::vector<XWindow> XProbe::FindWindows(const std::string& part) {
    std::vector<XWindow> found;
    if (m_dpy) Walk(m_root, part, found);
    return found;
}

QRect XProbe::ClientRect(XWindow window) {
    Window root = 0, child = 0;
    int x = 0, y = 0, rx = 0, ry = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(m_dpy, window, &root, &x, &y, &w, &h, &border, &depth)) return {};
    // XGetGeometry gives a position relative to the parent, which for a framed window is the
    // frame. Translating the window's own corner 0,0 gives its place on the screen: a client at
    // 4,24 in a borderless frame at 100,50 gives 104,74.
    if (!XTranslateCoordinates(m_dpy, window, m_root, 0, 0, &rx, &ry, &child)) return {};
    return QRect(rx, ry, static_cast<int>(w), static_cast<int>(h));
}

QRect XProbe::OuterRect(XWindow window) {
    const XWindow top = TopLevelOf(window);
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (!top || !XGetGeometry(m_dpy, top, &root, &x, &y, &w, &h, &border, &depth)) return {};
    // The top-level window is a child of the root, so x and y are already screen coordinates of
    // the border's outer corner. The size leaves the X border out, so a width of 500 with a border
    // of 1 becomes 502.
    return QRect(x, y, static_cast<int>(w + 2 * border), static_cast<int>(h + 2 * border));
}

bool XProbe::Framed(XWindow window) {
    const XWindow top = TopLevelOf(window);
    // A window manager frames a window by giving it another parent than the root, so the top-level
    // window is then a different one. A vanished window counts as not framed.
    return top != 0 && top != window;
}

int XProbe::WmState(XWindow window) {
    // WM_STATE holds the state and an icon window; only the first item is read.
    const auto state = PropertyLong(m_dpy, window, Intern("WM_STATE"), Intern("WM_STATE"));
    return state ? static_cast<int>(*state) : -1;
}

bool XProbe::WindowManagerRunning() {
    // A manager owns the WM_Sn selection while it runs (ICCCM); properties
    // such as _NET_SUPPORTING_WM_CHECK may outlive it.
    const std::string selection = "WM_S" + std::to_string(DefaultScreen(m_dpy));
    return XGetSelectionOwner(m_dpy, Intern(selection.c_str())) != None;
}

// Maps a small window and waits for a WM_STATE on it, which shows that the manager really handles
// new windows and does not merely own the selection.
bool XProbe::ManagesANewWindow(int ms) {
    const Window probe = XCreateSimpleWindow(m_dpy, m_root, 0, 0, 8, 8, 0, 0, 0);
    XMapWindow(m_dpy, probe);
    bool managed = false;
    // Looks once before the first pause, so 0 ms still gives one look and 10 ms gives three (at 0,
    // 5 and 10). Only the pauses are counted, so the real wait can be longer.
    for (int waited = 0; waited <= ms && !managed; waited += kPollMs) {
        XSync(m_dpy, False);
        managed = WmState(probe) >= 0;
        if (!managed) usleep(kPollMs * 1000);
    }
    XDestroyWindow(m_dpy, probe);
    XSync(m_dpy, False);
    return managed;
}

bool XProbe::TrayRunning() {
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(m_dpy));
    return XGetSelectionOwner(m_dpy, Intern(selection.c_str())) != None;
}

std::vector<XWindow> XProbe::TrayIcons() {
    // A tray icon is another program's window embedded into the panel's: a
    // client window (one with a WM_CLASS) inside another client window.
    std::vector<XWindow> icons;
    std::vector<std::pair<XWindow, bool>> pending{{m_root, false}};  // window, inside a client
    while (!pending.empty()) {
        const auto [window, insideClient] = pending.back();
        pending.pop_back();
        for (XWindow child : Children(window)) {
            if (!Viewable(child)) continue;
            const bool client = HasClass(child);
            // The root starts as outside any client. A panel with a class passes true on to its
            // children, so a window with a class below it is an icon, while an ordinary window in
            // a frame without a class is not.
            if (client && insideClient) {
                icons.push_back(child);
                // The icon's own inner windows are not searched, or one with a class would count
                // as a second icon.
                continue;
            }
            // The mark is inherited through windows without a class, so an icon that the panel
            // wraps in a plain window is still found.
            pending.emplace_back(child, insideClient || client);
        }
    }
    return icons;
}

bool XProbe::HasClass(XWindow window) {
    XClassHint hint{};
    if (!XGetClassHint(m_dpy, window, &hint)) return false;
    // Xlib allocates both strings for the caller, but only when the call succeeds.
    XFree(hint.res_name);
    XFree(hint.res_class);
    return true;
}

XWindow XProbe::Focus() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(m_dpy, &focus, &revert);
    return focus;
}

bool XProbe::HasFocus(XWindow window) {
    XWindow focus = Focus();
    // The focus can be None (0) or PointerRoot (1) instead of a window, and the parent of the root
    // is None; the comparison ends the climb in all three cases. Climbing is needed because the
    // focus may sit on a child of the window asked about.
    for (int depth = 0; depth < 64 && focus > PointerRoot; ++depth) {
        if (focus == window) return true;
        Window root = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(m_dpy, focus, &root, &parent, &children, &count)) return false;
        if (children) XFree(children);
        focus = parent;
    }
    return false;
}

// Sends the message a window manager sends for its close box. It is a request only: the program
// may ask a question first, so the window can still be there on return.
void XProbe::Close(XWindow window) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = Intern("WM_PROTOCOLS");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(Intern("WM_DELETE_WINDOW"));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(m_dpy, window, False, NoEventMask, &ev);
    XSync(m_dpy, False);
}

void XProbe::Key(const char* keysymName) {
    // The key goes to whichever window has the focus, so callers wait for HasFocus first. A name
    // without a key on this keyboard gives code 0, and nothing is pressed.
    const KeyCode code = XKeysymToKeycode(m_dpy, XStringToKeysym(keysymName));
    if (code == 0) return;
    XTestFakeKeyEvent(m_dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(m_dpy, code, False, CurrentTime);
    XSync(m_dpy, False);
}

void XProbe::Type(const std::string& text) {
    for (char c : text) {
        const char name[2] = {c, 0};
        // Letters and digits are their own keysym names, but the dot and the slash need theirs
        // spelled out. No Shift is held, so only what a key gives by itself can be typed.
        const KeySym sym = XStringToKeysym(c == '.' ? "period" : c == '/' ? "slash" : name);
        const KeyCode code = XKeysymToKeycode(m_dpy, sym);
        if (code == 0) continue;
        XTestFakeKeyEvent(m_dpy, code, True, CurrentTime);
        XTestFakeKeyEvent(m_dpy, code, False, CurrentTime);
    }
    XSync(m_dpy, False);
}

void XProbe::Click(int x, int y, int button) {
    // A button event happens where the pointer is, so the pointer moves first. The coordinates are
    // those of the screen, and the click goes to whatever window lies on top there.
    XTestFakeMotionEvent(m_dpy, DefaultScreen(m_dpy), x, y, CurrentTime);
    XTestFakeButtonEvent(m_dpy, static_cast<unsigned>(button), True, CurrentTime);
    XTestFakeButtonEvent(m_dpy, static_cast<unsigned>(button), False, CurrentTime);
    XSync(m_dpy, False);
}

void XProbe::Sync() {
    if (m_dpy) XSync(m_dpy, False);
}

XWindow XProbe::Cover(const QRect& rect, unsigned long rgb) {
    XSetWindowAttributes attributes{};
    // Keeps a window manager from framing or moving the window, so it covers exactly the given
    // rectangle until the caller destroys it.
    attributes.override_redirect = True;
    // The test's screen is 24-bit TrueColor: a pixel value is its RGB.
    attributes.background_pixel = rgb;
    const Window cover = XCreateWindow(m_dpy, m_root, rect.x(), rect.y(), static_cast<unsigned>(rect.width()),
                                       static_cast<unsigned>(rect.height()), 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(m_dpy, cover);
    XSync(m_dpy, False);
    return cover;
}

void XProbe::Destroy(XWindow window) {
    XDestroyWindow(m_dpy, window);
    XSync(m_dpy, False);
}

long XProbe::Pid(XWindow window) {
    // The program sets this property on its window itself; a window without it gives -1.
    const auto pid = PropertyLong(m_dpy, window, Intern("_NET_WM_PID"), XA_CARDINAL);
    return pid ? *pid : -1;
}

HeldWindowManager::HeldWindowManager(const std::string& display) {
    XSetErrorHandler(IgnoreXError);
    m_dpy = XOpenDisplay(display.c_str());
    if (!m_dpy) return;
    m_root = DefaultRootWindow(m_dpy);
    // Only one client may redirect the root's children: the window manager.
    XSync(m_dpy, False);
    // The sync before this has brought in errors of earlier requests, so after the next sync a
    // code other than Success comes from XSelectInput, which the server refuses when another
    // manager runs.
    g_lastXError = Success;
    XSelectInput(m_dpy, m_root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(m_dpy, False);
    m_ok = g_lastXError == Success;
    // Qt reads the frame from _NET_FRAME_EXTENTS where the manager says it sets it.
    const Atom supported[] = {Intern("_NET_FRAME_EXTENTS")};
    XChangeProperty(m_dpy, m_root, Intern("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(supported), 1);
    XSync(m_dpy, False);
}

HeldWindowManager::~HeldWindowManager() {
    if (!m_dpy) return;
    // The framed windows go back to the root where their frames were.
    while (!m_clients.empty()) Unmanage(m_clients.begin()->first);
    // The root window outlives this connection, so the property would otherwise go on promising
    // frame extents that nobody sets.
    XDeleteProperty(m_dpy, m_root, Intern("_NET_SUPPORTED"));
    XCloseDisplay(m_dpy);
}

unsigned long HeldWindowManager::Intern(const char* name) { return XInternAtom(m_dpy, name, False); }

// Handles what has arrived and returns. Mapping is redirected to this connection, so a new window
// stays off the screen until the next call; a test that waits for one must keep calling this.
void HeldWindowManager::Poll() {
    if (!m_dpy) return;
    XSync(m_dpy, False);
    while (XPending(m_dpy) > 0) {
        XEvent e;
        XNextEvent(m_dpy, &e);
        switch (e.type) {
        case MapRequest:
            Manage(e.xmaprequest.window);
            break;
        case ConfigureRequest: {
            const XConfigureRequestEvent& r = e.xconfigurerequest;
            // The event carries values for all fields, asked for or not, so the mask is kept with
            // them to tell which ones count.
            Request request{r.window, r.value_mask, QRect(r.x, r.y, r.width, r.height)};
            // A window not framed (yet) is configured as it asks.
            if (m_clients.count(r.window)) {
                m_held.push_back(request);
            } else {
                XWindowChanges changes{};
                changes.x = r.x;
                changes.y = r.y;
                changes.width = r.width;
                changes.height = r.height;
                changes.border_width = r.border_width;
                changes.sibling = r.above;
                changes.stack_mode = r.detail;
                XConfigureWindow(m_dpy, r.window, static_cast<unsigned>(r.value_mask), &changes);
            }
            break;
        }
        case UnmapNotify:
            // The window withdraws (hidden): the real event through its frame
            // or the one it sends the root, whichever comes first.
            if (m_clients.count(e.xunmap.window)) Unmanage(e.xunmap.window);
            break;
        case DestroyNotify:
            // The window no longer exists, so the requests Unmanage makes on it fail, which the
            // error handler absorbs; the frame and the entry still go.
            if (m_clients.count(e.xdestroywindow.window)) Unmanage(e.xdestroywindow.window);
            break;
        default:
            break;
        }
    }
    XSync(m_dpy, False);
}

bool HeldWindowManager::PlacedByItself(unsigned long window) {
    XSizeHints hints{};
    long supplied = 0;
    // A window without size hints counts as not static, so its position is taken as that of its
    // frame.
    return XGetWMNormalHints(m_dpy, window, &hints, &supplied) && (hints.flags & PWinGravity) &&
           hints.win_gravity == StaticGravity;
}

void HeldWindowManager::Manage(unsigned long window) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(m_dpy, window, &a)) return;
    // The window's position is its frame's, unless it asks for static gravity.
    QRect rect(a.x, a.y, a.width, a.height);
    // rect is the client area on the screen. With a frame of 4 at the left and 20 at the top, a
    // window at 120,90 gets its client area at 124,110 and its frame at 120,90; with static
    // gravity the client stays at 120,90 and the frame starts at 116,70.
    if (!PlacedByItself(window)) rect.translate(kFrame.left(), kFrame.top());
    const QRect outer = rect.marginsAdded(kFrame);
    const Window frame = XCreateSimpleWindow(m_dpy, m_root, outer.x(), outer.y(), static_cast<unsigned>(outer.width()),
                                             static_cast<unsigned>(outer.height()), 0, 0, 0x404040);
    // Once the frame is its parent, the window's requests are redirected there and no longer at
    // the root, so this must be selected before the window moves in.
    XSelectInput(m_dpy, frame, SubstructureRedirectMask | SubstructureNotifyMask);
    // Should this connection end without Unmanage, the server puts the window back on the root
    // instead of destroying it with the frame.
    XAddToSaveSet(m_dpy, window);
    // At a map request the window is still unmapped, so the move causes no UnmapNotify, which Poll
    // would take for a withdrawal.
    XReparentWindow(m_dpy, window, frame, kFrame.left(), kFrame.top());
    // Xlib takes items of format 32 as longs, whatever their size on the platform. The property's
    // order is left, right, top, bottom.
    const long extents[] = {kFrame.left(), kFrame.right(), kFrame.top(), kFrame.bottom()};
    XChangeProperty(m_dpy, window, Intern("_NET_FRAME_EXTENTS"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(extents), 4);
    // Must come before Notify, which reads the rectangle from this entry.
    m_clients[window] = Client{frame, rect};
    Notify(window);
    // The redirect does not apply to the client that selected it, so these calls map the windows
    // instead of coming back as requests.
    XMapWindow(m_dpy, window);
    XMapWindow(m_dpy, frame);
    const long state[] = {NormalState, None};
    XChangeProperty(m_dpy, window, Intern("WM_STATE"), Intern("WM_STATE"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(state), 2);
    XSync(m_dpy, False);
}

void HeldWindowManager::Unmanage(unsigned long window) {
    const auto it = m_clients.find(window);
    if (it == m_clients.end()) return;
    // Taken before the entry is erased: the window goes back to its frame's corner, not to where
    // its client area was.
    const QRect outer = it->second.rect.marginsAdded(kFrame);
    // Its requests are void once it is no longer framed.
    std::erase_if(m_held, [window](const Request& r) { return r.window == window; });
    XReparentWindow(m_dpy, window, m_root, outer.x(), outer.y());
    XRemoveFromSaveSet(m_dpy, window);
    XDeleteProperty(m_dpy, window, Intern("WM_STATE"));
    // Only after the window has left the frame, since destroying a frame destroys the windows in
    // it.
    XDestroyWindow(m_dpy, it->second.frame);
    m_clients.erase(it);
    XSync(m_dpy, False);
}

int HeldWindowManager::HeldMovesOrResizes() const {
    return static_cast<int>(std::count_if(m_held.begin(), m_held.end(), [](const Request& r) {
        // A request that both restacks and moves counts here; one that only restacks does not.
        return (r.mask & (CWX | CWY | CWWidth | CWHeight)) != 0;
    }));
}

// Lets pure restacks overtake the moves and resizes queued before them. A request that mixes both
// stays held as a whole, and the kept ones keep their order.
void HeldWindowManager::CarryOutRestacks() {
    std::deque<Request> kept;
    for (const Request& r : m_held) {
        if (r.mask & (CWX | CWY | CWWidth | CWHeight)) kept.push_back(r);
        else CarryOut(r);
    }
    m_held = std::move(kept);
    XSync(m_dpy, False);
}

void HeldWindowManager::CarryOutAll() {
    while (!m_held.empty()) {
        // A copy, because the queue's element is gone after the pop. The oldest goes first, so the
        // latest request for a field wins.
        const Request r = m_held.front();
        m_held.pop_front();
        CarryOut(r);
    }
    XSync(m_dpy, False);
}

void HeldWindowManager::CarryOut(const Request& request) {
    const auto it = m_clients.find(request.window);
    if (it == m_clients.end()) return;
    Client& client = it->second;
    // Starts from the current rectangle, so fields that the mask leaves out keep their values.
    QRect rect = client.rect;
    if (request.mask & CWWidth) rect.setWidth(request.rect.width());
    if (request.mask & CWHeight) rect.setHeight(request.rect.height());
    if (request.mask & (CWX | CWY)) {
        // The position asked for is the window's own with static gravity,
        // else its frame's.
        const QPoint offset = PlacedByItself(request.window) ? QPoint() : QPoint(kFrame.left(), kFrame.top());
        // With a frame of 4 and 20 and the client at 124,110, a request for only x = 200 without
        // static gravity gives 204,110.
        rect.moveTopLeft(QPoint(request.mask & CWX ? request.rect.x() + offset.x() : rect.x(),
                                request.mask & CWY ? request.rect.y() + offset.y() : rect.y()));
    }
    if (rect != client.rect) {
        const QRect outer = rect.marginsAdded(kFrame);
        XMoveResizeWindow(m_dpy, client.frame, outer.x(), outer.y(), static_cast<unsigned>(outer.width()),
                          static_cast<unsigned>(outer.height()));
        // The client keeps its place inside the frame, so it needs only the new size; the move is
        // the frame's.
        XResizeWindow(m_dpy, request.window, static_cast<unsigned>(rect.width()), static_cast<unsigned>(rect.height()));
        client.rect = rect;
    }
    // The queue does not store the mode or sibling, so every stack change is carried out as a
    // raise.
    if (request.mask & CWStackMode) XRaiseWindow(m_dpy, client.frame);
    // Sent even when nothing moved, so the answer to a restack tells the window its old rectangle
    // while its move is still held.
    Notify(request.window);
}

void HeldWindowManager::Notify(unsigned long window) {
    // The window must be in m_clients: the index operator would add an empty entry for an unknown
    // one.
    const QRect rect = m_clients[window].rect;
    XEvent e{};
    e.xconfigure.type = ConfigureNotify;
    e.xconfigure.display = m_dpy;
    e.xconfigure.event = window;
    e.xconfigure.window = window;
    // Screen coordinates of the client area. The server's own event would give the position inside
    // the frame, which does not change when the frame moves.
    e.xconfigure.x = rect.x();
    e.xconfigure.y = rect.y();
    e.xconfigure.width = rect.width();
    e.xconfigure.height = rect.height();
    e.xconfigure.border_width = 0;
    e.xconfigure.above = None;
    e.xconfigure.override_redirect = False;
    XSendEvent(m_dpy, window, False, StructureNotifyMask, &e);
}
