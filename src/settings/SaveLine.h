#pragma once
// What the relay says on standard error when its settings were not saved.
#include "settings/RelaySettings.h"

#include <string>

// The line (UTF-8, without a line end) for a save of `iniPath` that did not
// write the file: failed with errno `err`, or left a file this user may not
// write, or one without write permission, as it is. Empty for a save that
// succeeded.
std::string SettingsSaveLine(const std::string& iniPath, SaveOutcome outcome, int err);
