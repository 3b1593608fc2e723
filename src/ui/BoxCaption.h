#pragma once
// Message boxes wide enough for their whole caption. On X a QMessageBox takes
// the width of its text, and the window manager cuts a longer caption short.
#include <QString>

class QMessageBox;

// The narrowest width, in pixels, at which the title bar shows all of
// `caption`: the caption in the title bar's font, beside the icon and the
// buttons the window manager puts there.
int CaptionWidth(const QString& caption);

// Keeps `box` at least CaptionWidth of its window title wide. Call after the
// title is set and before the box is shown.
void FitCaption(QMessageBox& box);
