#include "ui/StartConnect.h"

#include <QTimer>
#include <utility>

void ConnectOnceStarted(QObject* window, std::function<void()> connect) {
    // A zero timer fires once the event loop runs: the start has shown the
    // window by then, and the window's own events (its map, its first paint)
    // are handled while the relay connects on its own thread.
    QTimer::singleShot(0, window, std::move(connect));
}
