#pragma once
// Qt's own texts in the window (the save-as box, the edit fields' context
// menu, standard buttons) in Japanese, like every other text of the window.

// Loads Qt's Japanese translation (qtbase_ja, Debian's qt6-translations-l10n)
// for the whole application. Call once, after the QApplication is made;
// false, with Qt's English texts left in place, when it is not installed.
bool InstallQtJapanese();
