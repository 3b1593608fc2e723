#include "ui/QtMessages.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <cstdio>

namespace {

void OnQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // Debug, info, warning and critical messages are Qt's chatter; a fatal one
    // says why the program is about to end.
    if (type != QtFatalMsg) return;
    std::fprintf(stderr, "quillon: Qt: %s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
}

}  // namespace

void KeepQtMessagesOffStandardError() { qInstallMessageHandler(OnQtMessage); }
