/*
 * Loads Qt's base translation for Japanese from Qt's own translations directory and installs it on
 * the running application.
 */
#include "ui/QtJapanese.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

bool InstallQtJapanese() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    // The application owns the translator for the rest of its life.
    auto* translator = new QTranslator(app);
    const bool loaded = translator->load(QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("qtbase"),
                                         QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (!loaded || !QCoreApplication::installTranslator(translator)) {
        // Otherwise a translator that is not in use would stay with the application until its end.
        delete translator;
        return false;
    }
    return true;
}
