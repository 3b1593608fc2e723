#include "ui/QtMessages.h"

#include "platform/StandardError.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <string>

namespace {

void OnQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // Debug, info, warning and critical messages are Qt's chatter; a fatal one
    // says why the program is about to end.
    if (type != QtFatalMsg) return;
    SayOnStandardError(std::string("quillon: Qt: ") + message.toLocal8Bit().constData());
}

}  // namespace

void KeepQtMessagesOffStandardError() { qInstallMessageHandler(OnQtMessage); }
