// The main window's captions in both languages, in the order they are set,
// and the few texts that belong to the window and its choosers.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "ops/text.h"

namespace pakmeld::app {

// A control (by object name) and its caption.
struct Caption {
    const char* control;
    ops::Text text;
};

inline const std::array<Caption, 9> kCaptions{{
    {"Linguaggio_0", {"Linguaggio:", "Language:"}},
    {"Label3_0", {"Directory di Lavoro:", "Work Directory:"}},
    {"Label3_1", {"Pacchetto di destinaz.:", "Destination Packet:"}},
    {"SSCommand6", {"Unisci!", "Merge!"}},
    {"Linguaggio_2", {"File sorgente:", "Source File:"}},
    {"SSFrame1", {"Stato:", "Status:"}},
    {"SSCommand5", {"Esci", "Exit"}},
    {"Label1_0", {"Pronto", "Ready"}},
    {"Purge", {"Pulisci", "Purge"}},
}};

// The buttons that show a picture alone: what their tooltip and their
// accessible name say.
inline const std::array<Caption, 5> kPictureNames{{
    {"SSCommand4", {"Aiuto", "Help"}},
    {"SSRibbon2", {"Italiano", "Italian"}},
    {"SSRibbon1", {"Inglese", "English"}},
    {"SSCommand1", {"Scegli la directory di lavoro", "Choose the work directory"}},
    {"SSCommand2", {"Scegli il pacchetto di destinazione", "Choose the destination packet"}},
}};

inline constexpr char kWindowCaption[] = "Pakmeld - 32Bit";
inline constexpr char kTitle[] = "Pakmeld 2.0";
inline constexpr char kDialogCaption[] = "Pakmeld";  // choosers and message boxes
inline constexpr char kInitialCount[] = "(0 Sel.)";

inline const ops::Text kWDirectoryHeading{"Scegli la directory di Lavoro:", "Choose work directory:"};
inline const ops::Text kDPacketHeading{"Scegli il file di destinazione:", "Choose destination file:"};
inline const ops::Text kNoFileChosen{"Devi scegliere un file dalla lista.", "Please choose a file from the list."};
inline const ops::Text kHelpFile{"helpita.html", "helpeng.html"};
inline const ops::Text kHelpTitle{"Pakmeld - Aiuto", "Pakmeld - Help"};
// The context menu of the destination label.
inline const ops::Text kUndoLastChange{"Annulla l'ultima modifica", "Undo last change"};
inline const ops::Text kKeepLastState{"Conserva lo stato precedente per l'annullamento",
                                      "Keep the previous state for undo"};
inline const ops::Text kFinishFirst{"Attendere la fine dell'operazione in corso.",
                                    "Please wait until the operation in progress has finished."};

// The standard buttons of the message and input boxes.
inline const ops::Text kOkButton{"&OK", "&OK"};
inline const ops::Text kCancelButton{"&Annulla", "&Cancel"};
inline const ops::Text kYesButton{"&S\u00ec", "&Yes"};
inline const ops::Text kNoButton{"&No", "&No"};

inline ops::Text summaryTotal(std::int64_t total) {
    const std::string n = std::to_string(total);
    return {"Totale: " + n + " messaggi", "Total: " + n + " messages"};
}

inline ops::Text helpMissing(const std::string& name) {
    return {"Il file di aiuto " + name + " non e' stato trovato.", "The help file " + name + " was not found."};
}

}  // namespace pakmeld::app
