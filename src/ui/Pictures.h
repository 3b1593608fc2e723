#pragma once
// The relay's pictures, drawn in code: the application icon and the two
// pictures of the tray icon.
#include <QIcon>

// The application icon (IDR_MAINFRAME): a plug and a wave, at 16, 32 and 48
// pixels. Used for the window, the minimized window and the About box.
QIcon AppIcon();

// A picture of the tray icon at 16 and 32 pixels: index 0 is IDI_TRAY_A, a
// hollow ring, and 1 is IDI_TRAY_B, a filled disk; the tray shows them in
// turn as traffic passes. Any other index gives a null icon.
QIcon TrayPicture(int index);
