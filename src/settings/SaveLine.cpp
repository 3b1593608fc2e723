/*
 * Maps the outcome of a settings save to one message, building the text without printing it.
 */
#include "settings/SaveLine.h"

#include "platform/Codepage.h"
#include "platform/SystemError.h"

std::string SettingsSaveLine(const std::string& iniPath, SaveOutcome outcome, int err) {
    switch (outcome) {
    case SaveOutcome::Saved:
        break;
    case SaveOutcome::Failed:
        // Only this case uses `err`, so the caller must take errno before another call changes it.
        return "quillon: cannot save the settings to " + iniPath + ": " + Cp932ToUtf8(SystemErrorText(err));
    case SaveOutcome::LeftAlone:
        return "quillon: the settings file " + iniPath + " may not be written by this user: left as it is";
    case SaveOutcome::WriteProtected:
        return "quillon: the settings file " + iniPath + " has no write permission: left as it is";
    }
    // Reached by `Saved` alone among the named outcomes.
    return {};
}
