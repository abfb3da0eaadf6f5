/*
 * Puts together at run time the texts that need examples, a name, a count or a reason, each as an
 * Italian and an English wording from which the caller picks one. Both help footers draw their
 * command lines from one table, so that an example is written once for both languages. The
 * builders change no shared state and may be called in any order.
 */
#include "cli/cli_texts.h"

#include <cstdint>
#include <map>

namespace pakmeld::cli::texts {

namespace {

// Keyed by the command's name as typed. Each entry ends in a newline, which the footers rely on
// when they join entries. A command listed in generalFooter must have its entry here: at() throws
// std::out_of_range for a missing key.
const std::map<std::string, std::string> kExamples = {
    {"merge",
     "  pakmeld-cli merge --delete-sources ~/bbs/DUSKMOOR.999 ~/bbs/DUSKMOOR.TU1 ~/bbs/DUSKMOOR.WE1\n"
     "  pakmeld-cli merge --wait 60 ~/bbs/DUSKMOOR.999 ~/bbs/DUSKMOOR.TH1\n"},
    {"purge",
     "  pakmeld-cli purge --days 30 --dry-run ~/bbs/DUSKMOOR.999\n"
     "  pakmeld-cli purge --days 30 ~/bbs/DUSKMOOR.999\n"},
    {"undo", "  pakmeld-cli undo ~/bbs/DUSKMOOR.999\n"},
    {"info", "  pakmeld-cli info --json ~/bbs/DUSKMOOR.999\n"},
    {"check", "  pakmeld-cli check ~/bbs/DUSKMOOR.TU1\n"},
    {"help", "  pakmeld-cli help merge\n"},
};

}  // namespace

// A command without an entry gets the heading and the closing hint with a blank line between, not
// an exception.
Text examplesOf(const std::string& command) {
    const auto it = kExamples.find(command);
    const std::string lines = it == kExamples.end() ? "" : it->second;
    return {"Esempi:\n" + lines + "\nVedi pakmeld-cli(1) per saperne di piu'.",
            "Examples:\n" + lines + "\nSee pakmeld-cli(1) for more."};
}

// The status numbers repeat run.cpp's constants, kOk 0 to kReportLost 4, and its 128 plus the
// signal: 128 + 2 for SIGINT is 130, 128 + 15 for SIGTERM is 143. A status changed there needs its
// line changed here in both languages.
Text generalFooter() {
    std::string examples;
    // This list, not the sorted map, sets the order of the examples. `help` has an entry but is
    // left out; a new command shows here once it is added.
    for (const char* command : {"merge", "purge", "undo", "info", "check"}) examples += kExamples.at(command);
    return {"Esempi:\n" + examples +
                "\n"
                "Stato d'uscita:\n"
                "  0    riuscito (una sorgente gia' unita e saltata viene detta, ma non e' un errore)\n"
                "  1    l'operazione e' stata rifiutata o non e' riuscita, o non se ne e' potuto\n"
                "       scrivere il risultato; il motivo e' sullo standard error, e nulla e' perso\n"
                "  2    un errore d'uso\n"
                "  3    merge: le sorgenti sono state unite, ma una o piu' e' stata saltata\n"
                "       perche' non valida, mancante o illeggibile\n"
                "  4    la modifica e' stata fatta, ma non se ne e' potuto scrivere il resoconto\n"
                "  130  annullato da SIGINT (Ctrl-C), 143 da SIGTERM: prima che il nuovo archivio\n"
                "       prenda il posto del vecchio il pacchetto resta com'era; prima vengono\n"
                "       rimossi le aree di lavoro private dell'esecuzione e il file di blocco\n"
                "\n"
                "La lingua dei messaggi segue --lang, se no LANGUAGE, LC_ALL, LC_MESSAGES o LANG.\n"
                "Vedi pakmeld-cli(1) per saperne di piu'.",
            "Examples:\n" + examples +
                "\n"
                "Exit status:\n"
                "  0    success (a source skipped as already merged is told, but no failure)\n"
                "  1    the operation was refused or failed, or its output could not be written;\n"
                "       the reason is on standard error, and nothing was lost\n"
                "  2    a usage error\n"
                "  3    merge: the sources were merged, but one or more was skipped as invalid,\n"
                "       missing or unreadable\n"
                "  4    the change was made, but its report could not be written\n"
                "  130  cancelled by SIGINT (Ctrl-C), 143 by SIGTERM: until the new archive takes\n"
                "       the old one's place the packet stays as it was; the run's private work\n"
                "       areas and the lock file are removed first\n"
                "\n"
                "The language of the messages follows --lang, else LANGUAGE, LC_ALL, LC_MESSAGES\n"
                "or LANG.\n"
                "See pakmeld-cli(1) for more."};
}

// The quotes keep an empty name visible: it reads "unknown command ''".
Text unknownCommand(const std::string& name) {
    return {"comando sconosciuto '" + name + "'", "unknown command '" + name + "'"};
}
Text unknownOption(const std::string& name) {
    return {"opzione sconosciuta '" + name + "'", "unknown option '" + name + "'"};
}
Text unexpectedArgument(const std::string& name) {
    return {"argomento inatteso '" + name + "'", "unexpected argument '" + name + "'"};
}
// Takes the bare name: refusal first cuts the parser's 12 characters " is required" off.
Text required(const std::string& name) { return {name + " e' obbligatorio", name + " is required"}; }
Text notAnOptionValue(const std::string& option, const std::string& value, const std::string& allowed) {
    return {option + ": " + value + " non e' tra " + allowed, option + ": " + value + " not in " + allowed};
}
Text tryHelp(const std::string& helpCommand) {
    return {"Prova '" + helpCommand + "' per saperne di piu'.", "Try '" + helpCommand + "' for more information."};
}

// The reason goes into both wordings as it is; an empty one drops the colon too.
Text outputNotWritten(const std::string& reason) {
    const std::string why = reason.empty() ? "" : ": " + reason;
    return {"impossibile scrivere sullo standard output" + why, "could not write the standard output" + why};
}

Text areaCounts(std::int64_t messages, std::int64_t personal) {
    const std::string m = std::to_string(messages), p = std::to_string(personal);
    return {m + " messaggi, " + p + " personali", m + " messages, " + p + " personal"};
}
Text messageCount(std::int64_t messages) {
    const std::string m = std::to_string(messages);
    return {m + " messaggi", m + " messages"};
}

// `why` goes into both wordings unchanged, so it must come in the language that will be shown. The
// line has no newline of its own.
Text setAsideLine(const std::string& folder, const std::string& why) {
    return {"  messo da parte: " + folder + " (non affidabile: " + why + ")",
            "  set aside: " + folder + " (not trusted: " + why + ")"};
}

}  // namespace pakmeld::cli::texts
