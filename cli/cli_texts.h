// pakmeld-cli's own words, in Italian and English: its help, its usage errors and
// the labels of `info`. The operations' texts are ops/messages.h's.
#pragma once

#include <string>

#include "ops/text.h"

namespace pakmeld::cli::texts {

using ops::Text;

// Italian stands first and English second throughout, as pick(italian) expects; both are strings,
// so a swapped pair would still compile. `inline const` lets every including file share one
// object.
inline const Text kProgram{"Unisce e ripulisce i pacchetti di posta Blue Wave.", "Merge and purge Blue Wave mail packets."};
inline const Text kMerge{"Unisce i pacchetti SOURCE in DEST e lo ricostruisce.", "Fold SOURCE packets into DEST and rebuild it."};
inline const Text kPurge{"Elimina da DEST i messaggi vecchi di almeno N giorni.",
                         "Remove messages at least N days old from DEST."};
inline const Text kUndo{"Riporta DEST e le sorgenti com'erano prima della sua ultima modifica.",
                        "Restore DEST and the sources as they were before its last change."};
inline const Text kInfo{"Mostra le aree e il numero di messaggi di PACKET.", "Show the areas and message counts of PACKET."};
inline const Text kCheck{"Verifica la coerenza dei file indice di PACKET.", "Test the invariants of PACKET's index files."};
inline const Text kHelp{"Mostra l'aiuto di COMMAND, o quello generale.", "Show the help of COMMAND, or the general one."};

inline const Text kHelpFlag{"Mostra questo aiuto ed esce", "Print this help and exit"};
inline const Text kVersionFlag{"Mostra la versione ed esce", "Print the version and exit"};
// Without this flag the merge's question about them is answered No and they stay.
inline const Text kDeleteSources{"Cancella le sorgenti unite quando DEST e' ricostruito",
                                 "Delete the merged sources once DEST is rebuilt"};
// The flag is the answer to the merge's MergeAgain question. A source kept for want of it is
// reported on standard error, but does not by itself fail the run.
inline const Text kAgain{"Unisce di nuovo una SOURCE che DEST elenca come gia' unita (se no resta com'e')",
                         "Merge again a SOURCE that DEST lists as merged already (else it is kept)"};
// Fractions count: 1.5 waits up to 1500 ms. The default is 0, and a dry run of purge takes no
// lock, so the value has no effect there.
inline const Text kWait{"Attende fino a SECONDS secondi che finisca un'altra esecuzione su DEST",
                        "Wait up to SECONDS for another run on DEST to finish"};
inline const Text kLang{"Lingua dei messaggi (se no, dalla localizzazione)",
                        "Language of the messages (default: from the locale)"};
inline const Text kDest{"Il pacchetto di destinazione", "The destination packet"};
inline const Text kSources{"I pacchetti sorgente, uniti in quest'ordine", "Source packets, merged in this order"};
// The one flag --no-undo has a text per command, since each names what can't be undone.
inline const Text kNoUndoMerge{"Non conserva lo stato di prima: l'unione non si potra' annullare",
                               "Keep no undo set: the merge can't be undone"};
inline const Text kNoUndoPurge{"Non conserva lo stato di prima: la pulizia non si potra' annullare",
                               "Keep no undo set: the purge can't be undone"};
inline const Text kDays{"Eta' in giorni dalla quale un messaggio viene eliminato",
                        "Age in days at which a message is removed"};
inline const Text kDryRun{"Dice solo cosa verrebbe tenuto e cosa eliminato", "Only report what would be kept and deleted"};
inline const Text kQuiet{"Mostra solo gli errori: niente avanzamento ne' avvertimenti",
                         "Show errors only: no progress and no warnings"};
inline const Text kVerbose{"Mostra ogni fase su una riga sua", "Show each phase on a line of its own"};
inline const Text kYes{"Risponde di si' alla domanda", "Answer the question with yes"};
inline const Text kJson{"Stampa un oggetto JSON (formato: docs/info-json.md)",
                        "Print one JSON object (layout: docs/info-json.md)"};
inline const Text kPacket{"Un archivio di pacchetto", "A packet archive"};
// COMMAND is optional: without it `help` prints the general help.
inline const Text kCommandName{"Il comando di cui mostrare l'aiuto", "The command whose help to show"};

// The end of the general help, and each command's examples.
Text generalFooter();
Text examplesOf(const std::string& command);

// The section and placeholder words of the help's layout.
inline const Text kUsageLabel{"Uso", "Usage"};
inline const Text kPositionalsLabel{"Argomenti", "Positionals"};
// Used twice: as the formatter's label, and as the group name that runCommand gives to options
// still in the parser's "Options" group, since the group's name heads their section.
inline const Text kOptionsLabel{"Opzioni", "Options"};
// The placeholder in the usage line, apart from the section heading above.
inline const Text kOptionsWord{"OPZIONI", "OPTIONS"};
inline const Text kCommandsLabel{"Comandi", "Subcommands"};
inline const Text kCommandWord{"COMANDO", "SUBCOMMAND"};

// Usage errors, each followed by the hint.
inline const Text kCommandRequired{"serve un comando: merge, purge, undo, info, check o help",
                                   "a command is required: merge, purge, undo, info, check or help"};
// Also answers `help` with a topic that is no command.
Text unknownCommand(const std::string& name);
// Also told for a known option placed before the command, where runCommand accepts just --help, -h
// and --version.
Text unknownOption(const std::string& name);
// Chosen when the refused argument does not begin with '-'.
Text unexpectedArgument(const std::string& name);
Text required(const std::string& name);
// `allowed` comes with its braces: for a --lang of fr the line reads "--lang: fr not in {it,en}".
Text notAnOptionValue(const std::string& option, const std::string& value, const std::string& allowed);
Text tryHelp(const std::string& helpCommand);
// The standard output failed (`reason`, may be empty) and nothing was changed.
Text outputNotWritten(const std::string& reason);
// Printed in place of the validator's marker kDaysRefused, without the hint. 0 and "nan" are
// refused, 0.5 passes.
inline const Text kDaysRequirement{"--days: serve un numero di giorni maggiore di 0",
                                   "--days: a number of days greater than 0"};
// Here 0 passes; "inf" is refused, since the number must be finite.
inline const Text kWaitRequirement{"--wait: serve un numero di secondi, 0 o piu'",
                                   "--wait: a number of seconds, 0 or more"};

// info's labels.
inline const Text kBbsLabel{"BBS:     ", "BBS:    "};
// The labels of one language are padded to one width, 9 characters in Italian and 8 in English, so
// that the values line up; a longer label means padding the others again.
inline const Text kSystemLabel{"Sistema: ", "System: "};
inline const Text kSysopLabel{"Sysop:   ", "Sysop:  "};
inline const Text kTotalLabel{"Totale:  ", "Total:  "};
inline const Text kUndoLabel{"Annulla: ", "Undo:   "};
// A folder moved out of the undo set's way, and why it was not trusted.
Text setAsideLine(const std::string& folder, const std::string& why);
Text areaCounts(std::int64_t messages, std::int64_t personal);
Text messageCount(std::int64_t messages);

}  // namespace pakmeld::cli::texts
