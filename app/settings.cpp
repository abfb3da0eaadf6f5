#include "app/settings.h"

#include <limits>

#include "app/profile_file.h"

namespace pakmeld::app {
namespace {

// A value nobody has changed yet keeps the form in which it was read. It is read
// whole, however long: a value longer than its field is saved whole too.
ops::SavedValue readValue(const QString& iniFile, const char* key, const std::string& fallback) {
    constexpr std::size_t kWholeValue = std::numeric_limits<std::size_t>::max();
    std::string value = readProfileString(iniFile, kSettingsSection, key, kWholeValue).value_or(fallback);
    return ops::SavedValue{value, value};
}

}  // namespace

void loadSettings(ops::Session& session, const QString& iniFile, const std::string& programDir,
                  const std::string& defaultLanguage) {
    session.languageSetting = readValue(iniFile, "Lingua", defaultLanguage);
    session.workPath = readValue(iniFile, "Percorso", programDir);
    session.destName = readValue(iniFile, "Destinazione", "*");
    session.keepUndo = readValue(iniFile, kUndoKey, "Si").value != "No";
}

void saveSettings(const ops::Session& session, const QString& iniFile) {
    // Each result is dropped on purpose: Exit ends the program whatever happens.
    (void)writeProfileString(iniFile, kSettingsSection, "Lingua", session.languageSetting.saved);
    (void)writeProfileString(iniFile, kSettingsSection, "Percorso", session.workPath.saved);
    (void)writeProfileString(iniFile, kSettingsSection, "Destinazione", session.destName.saved);
    // Written once it differs from the default, or was written before.
    if (!session.keepUndo || readProfileString(iniFile, kSettingsSection, kUndoKey, 8)) {
        (void)writeProfileString(iniFile, kSettingsSection, kUndoKey, session.keepUndo ? "Si" : "No");
    }
}

}  // namespace pakmeld::app
