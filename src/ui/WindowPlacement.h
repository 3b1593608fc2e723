#pragma once
// The outer rectangle of a top-level window (its frame included), as the
// settings file keeps it: the window is placed from it at start and it is
// taken again for the save at exit.
//
// The frame belongs to the window manager, and Qt knows it only once the
// manager has framed the shown window: before that the frame reads as none.
// So a placement made before the first show assumes no frame, and is
// corrected once the window is on the screen in its frame. While the window
// is hidden or minimized the window manager may take the frame away (and
// move the window to where the frame was); the rectangle saved then is the
// last one the window had on the screen.
//
// The correction is a request to the window manager, carried out when the
// manager comes to it. Until the manager reports the window changed, the
// rectangle asked for is the one to save: a busy manager may first answer an
// earlier request (the raise of a click on the tray icon) with the window as
// it was, whose size is still the outer one of the settings, and with the
// frame around it the saved rectangle would grow by the frame at every start.
#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <optional>

class QWidget;
class QWindow;

class WindowPlacement : public QObject {
    Q_OBJECT
public:
    // Watches `window`, a top-level widget that outlives this object.
    explicit WindowPlacement(QWidget* window);

    // Puts the outer top-left corner of the window at `topLeft` and, when
    // `outerSize` is given, makes its outer size that; corrected once the
    // window is shown in its frame. Call before the window is first shown.
    void Place(QPoint topLeft, std::optional<QSize> outerSize);

    // The outer rectangle to save: the current one while the window is on
    // the screen, else the last one it had there, else the one placed.
    QRect OuterRect() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // On the screen in its frame (or with no window manager, bare): shown,
    // not minimized, exposed.
    bool OnScreen() const;
    // The first exposure after Place: the frame is known, the place is set right.
    void Correct();
    // Keeps the rectangle the window has on the screen for a later save.
    void Remember();
    // The outer rectangle the window has on the screen: the one asked for
    // while the window manager has yet to carry the correction out.
    QRect ScreenOuter() const;

    QWidget* m_window;
    QPoint m_topLeft;
    std::optional<QSize> m_outerSize;
    bool m_correctionDue = false;
    QPointer<QWindow> m_handle;  // the native window watched for its exposure
    QRect m_lastOuter;
    // While the correction waits for the window manager: the native window's
    // rectangle when the correction was asked for, and the outer one asked for.
    bool m_correctionPending = false;
    QRect m_beforeCorrection;
    QRect m_corrected;
};
