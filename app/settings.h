// The settings file pakmeld.ini: the language, the work directory and the
// destination packet, read at start-up and written at Exit.
#pragma once

#include <string>

#include <QString>

#include "ops/session.h"

namespace pakmeld::app {

inline constexpr char kSettingsFileName[] = "pakmeld.ini";
inline constexpr char kSettingsSection[] = "Pakmeld";
// "No" turns off the keeping of the last state for an undo; absent or "Si", it is kept.
inline constexpr char kUndoKey[] = "Annullamento";

// Sets the three values and their saved forms from the file. A missing file or
// key gives the default (`defaultLanguage`, `programDir`, "*"); a key present
// with an empty value gives the empty text.
void loadSettings(ops::Session& session, const QString& iniFile, const std::string& programDir,
                  const std::string& defaultLanguage = ops::kEnglish);

// Writes the saved forms, in the order Lingua, Percorso, Destinazione, then
// Annullamento when undo is off or the key was there already. A failed
// write is passed over: there is nobody left to tell, the program is ending.
void saveSettings(const ops::Session& session, const QString& iniFile);

}  // namespace pakmeld::app
