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

// The captioned buttons carry an access key (Alt and the underlined letter),
// none shared by two controls in either language.
inline const std::array<Caption, 9> kCaptions{{
    {"Linguaggio_0", {"Linguaggio:", "Language:"}},
    {"Label3_0", {"Directory di Lavoro:", "Work Directory:"}},
    {"Label3_1", {"Pacchetto di destinaz.:", "Destination Packet:"}},
    {"SSCommand6", {"&Unisci!", "&Merge!"}},
    {"Linguaggio_2", {"File sorgente:", "Source File:"}},
    {"SSFrame1", {"Stato:", "Status:"}},
    {"SSCommand5", {"&Esci", "&Exit"}},
    {"Label1_0", {"Pronto", "Ready"}},
    {"Purge", {"&Pulisci", "&Purge"}},
}};

// A button that shows a picture alone: what its tooltip and its accessible name
// say, and its shortcut (in QKeySequence's portable form), which the tooltip names.
struct PictureName {
    const char* control;
    ops::Text text;
    const char* shortcut;
};

inline const std::array<PictureName, 5> kPictureNames{{
    {"SSCommand4", {"Aiuto", "Help"}, "F1"},
    {"SSRibbon2", {"Italiano", "Italian"}, "Ctrl+I"},
    {"SSRibbon1", {"Inglese", "English"}, "Ctrl+E"},
    {"SSCommand1", {"Scegli la directory di lavoro", "Choose the work directory"}, "Ctrl+O"},
    {"SSCommand2", {"Scegli il pacchetto di destinazione", "Choose the destination packet"}, "Ctrl+D"},
}};

// The button that takes Exit's place while an operation runs, captioned as the
// boxes' Cancel (kCancelButton); Escape does the same.
inline constexpr char kCancelControl[] = "CancelOperation";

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

// The standard buttons of the message and input boxes; Cancel is the main window's too.
inline const ops::Text kOkButton{"&OK", "&OK"};
inline const ops::Text kCancelButton{"&Annulla", "&Cancel"};
inline const ops::Text kYesButton{"&S\u00ec", "&Yes"};
inline const ops::Text kNoButton{"&No", "&No"};

// The packet list follows its folder; F5 reads it again at once.
inline constexpr char kRefreshShortcut[] = "F5";
// The destination label's context menu from the keyboard.
inline constexpr char kMenuShortcut[] = "Shift+F10";

// A purge box reply that cancels: said on the status line.
inline ops::Text purgeNotANumber(const std::string& reply) {
    return {"Nessuna pulizia: \"" + reply + "\" non e' un numero di giorni.",
            "No purge done: \"" + reply + "\" is not a number of days."};
}
inline const ops::Text kPurgeBelowZero{"Nessuna pulizia: il numero di giorni deve essere maggiore di zero.",
                                       "No purge done: the number of days must be above zero."};

// A second start whose file the running window would not take.
inline ops::Text notHandedOver(const std::string& file) {
    return {file + " non e' un file: la finestra di Pakmeld gia' aperta non lo ha preso.",
            file + " is not a file: the Pakmeld window already open did not take it."};
}

// The tooltip of a packet in the list: its date and size, and what its index tells.
inline ops::Text packetDateSize(const std::string& date, const std::string& size) {
    return {"Data: " + date + ", " + size, "Date: " + date + ", " + size};
}
inline ops::Text packetBbs(const std::string& bbs) { return {"BBS: " + bbs, "BBS: " + bbs}; }
inline ops::Text packetMessages(std::int64_t messages, std::int64_t areas) {
    const std::string m = std::to_string(messages);
    const std::string a = std::to_string(areas);
    return {m + (messages == 1 ? " messaggio" : " messaggi") + " in " + a + (areas == 1 ? " area" : " aree"),
            m + (messages == 1 ? " message" : " messages") + " in " + a + (areas == 1 ? " area" : " areas")};
}
inline const ops::Text kNoPacketIndex{"Nessun indice di pacchetto leggibile (.INF e .MIX)",
                                      "No readable packet index (.INF and .MIX)"};

inline ops::Text summaryTotal(std::int64_t total) {
    const std::string n = std::to_string(total);
    return {"Totale: " + n + " messaggi", "Total: " + n + " messages"};
}

inline ops::Text helpMissing(const std::string& name) {
    return {"Il file di aiuto " + name + " non e' stato trovato.", "The help file " + name + " was not found."};
}

}  // namespace pakmeld::app
