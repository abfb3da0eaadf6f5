/*
 * Words what the program tells its user, giving back an Italian and an English version together in
 * a Text. Callers pass in names, counts, times and error numbers, and showing or printing the
 * result is left to them. Failures are put together from shared pieces: couldNotWrite names the
 * file, and followedBy adds the sentence that says what became of the packet. Times go through
 * changeTime, and the undo questions through restoreQuestion. Many messages state as fact that the
 * packet is unchanged or that no source was deleted, so which function may be called depends on
 * how far the operation has got. The two languages are built side by side, and a change to one
 * needs its match in the other.
 */
#include "ops/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ops/stream_key.h"

namespace pakmeld::ops::msg {

namespace {

// Gives the first sentence only. What happened to the packet differs with the moment of the
// failure, so writeFailed, writeFailedAfterChange, sourcesKeptAfterMerge and
// writeFailedAfterRename each add their own second sentence.
Text couldNotWrite(const std::string& file) {
    return {"Errore di scrittura su " + file + " (disco pieno o protetto?).",
            "Could not write " + file + " (disk full or write-protected?)."};
}

// Puts one space between the two in each language, so both have to be finished sentences with
// their own full stop and no space at the joint.
Text followedBy(const Text& first, const Text& second) { return {first.it + " " + second.it, first.en + " " + second.en}; }

// The system's words for `error`; none for an error that was not recorded.
std::string systemReason(int error) { return error == 0 ? std::string() : std::strerror(error); }

// Shared by changeMadeSelectAgain and writeFailedAfterChange, so that both describe the same
// situation in the same words: the change stands, but the destination has to be chosen again.
const Text kChangeMadeReselect{
    "La modifica e' stata fatta e il pacchetto la contiene, ma devi riselezionare il file di destinazione prima "
    "della prossima operazione.",
    "The change was made and the packet holds it, but please reselect the destination file before the next "
    "operation."};

}  // namespace

// The numbers are printed as given: packetXofY(1, 3) reads "Packet 1 of 3.", so `x` has to be
// counted from 1 by the caller.
Text packetXofY(int x, int y) {
    const std::string xs = std::to_string(x), ys = std::to_string(y);
    return {"Pacchetto " + xs + " di " + ys + ".", "Packet " + xs + " of " + ys + "."};
}

// The "999" is added here, so `prefix` comes without it: "ABC" asks about ABC999.
// overwriteQuestion works the same way.
Text renameQuestion(const std::string& prefix) {
    return {"Vuoi rinominare il file specificato con il nome di " + prefix + "999 ?",
            "Do you wont rename selected file into " + prefix + "999 ?"};
}

// Starts from the plain question and adds what an undo could still bring back, so that the user
// knows before answering what a Yes would cost.
Text overwriteQuestion(const std::string& prefix, OverwriteUndo undo) {
    Text text{"Attenzione: " + prefix + "999 e' gia' presente! Vuoi sovrascriverlo?",
              "Warning: " + prefix + "999 is already in your destination directory! Do you wont to replace it?"};
    // With no copy kept there is nothing to promise, and the text ends at its question mark.
    if (undo == OverwriteUndo::NotKept) return text;
    text.it += " Il pacchetto sostituito potra' essere ripristinato annullando l'ultima modifica";
    text.en += " The packet it replaces can be restored with Undo";
    // Keeping this packet takes the place of the undo kept before it, so the loss is told as a
    // clause of the same sentence. That is why the full stop is added only after this branch.
    if (undo == OverwriteUndo::KeptInPlaceOfEarlier) {
        text.it += "; la modifica precedente non potra' piu' essere annullata";
        text.en += "; the change before can then no longer be undone";
    }
    text.it += ".";
    text.en += ".";
    return text;
}

// `total` is the count of the whole destination after the merge, not the number of messages added.
// The text ends by asking whether to delete the sources; mergeTotal gives the count without that
// question.
Text mergeDone(std::int64_t total) {
    const std::string n = std::to_string(total);
    return {"L'unione ha avuto buon esito. Sono ora presenti nel pacchetto di destinazione " + n +
                " messaggi. Vuoi cancellare il/i vecchio/i file origine?",
            "Merge successfully. Now you have " + n +
                " messages in the destination packet. Do you wont delete old source(s) packet?"};
}

// `when` is in seconds since the epoch. A time that changeTime can't convert still leaves a
// readable question, with "?" where the date would be.
Text mergeAgainQuestion(const std::string& source, std::int64_t when) {
    const Text date = changeTime(when);
    return {"Il pacchetto " + source + " e' gia' stato unito il " + date.it + ": unirlo di nuovo?",
            source + " was already merged on " + date.en + ": merge it again?"};
}

// The statement that goes with mergeAgainQuestion: it reports that the merge was skipped and also
// that the source file was kept, so it doesn't fit where that file is then deleted.
Text alreadyMergedKept(const std::string& source, std::int64_t when) {
    const Text date = changeTime(when);
    return {"Il pacchetto " + source + " e' gia' stato unito il " + date.it +
                ": non e' stato unito di nuovo e il file e' stato tenuto.",
            source + " was already merged on " + date.en + ": not merged again, and the file is kept."};
}

// `days` is text and goes in as it stands, without being parsed or checked here, so the caller has
// to settle that it is a number first.
Text purgeConfirm(const std::string& days) {
    return {"Cancellare i messaggi precedenti ai " + days + " giorni dalla data attuale?",
            "Do you wont delete messages written more than " + days + " days ago?"};
}

// The order is kept, then deleted. Both have the same type, so swapped arguments would compile and
// give a wrong report; purgeWouldKeep takes them in the same order.
Text purgeDone(std::int64_t kept, std::int64_t deleted) {
    const std::string k = std::to_string(kept), d = std::to_string(deleted);
    return {"La cancellazione ha avuto buon esito. Ora il pacchetto di destinazione contiene " + k +
                " messaggi. Sono stati eliminati " + d + " messaggi.",
            "Purge sucessfully. Now destination packet contains " + k + " messages . " + d + " were deleted"};
}

// The switch picks a clause without capital or full stop, which is then set into the sentence
// after the colon.
Text notTakenAsDestination(const std::string& file, PacketProbe why, const std::string& destination) {
    Text reason;
    switch (why) {
        case PacketProbe::NotAFile: reason = {"non e' un file", "it is not a file"}; break;
        case PacketProbe::Unreadable: reason = {"non si puo' leggere", "it cannot be read"}; break;
        case PacketProbe::NotAnArchive: reason = {"non e' un archivio ZIP", "it is not a ZIP archive"}; break;
        // Packet shares the words of NotAPacket, so this value too gives a reason and doesn't
        // leave the sentence with nothing after its colon.
        case PacketProbe::Packet:
        case PacketProbe::NotAPacket:
            reason = {"non contiene i file .INF, .MIX, .FTI e .DAT di un pacchetto Blue Wave",
                      "it does not hold the .INF, .MIX, .FTI and .DAT of a Blue Wave packet"};
            break;
    }
    Text text{file + " non e' stato preso come destinazione: " + reason.it + ".",
              file + " was not taken as the destination: " + reason.en + "."};
    // A destination of "*" ends the message here, as the second sentence would otherwise read "The
    // destination is still *."
    if (destination == "*") return text;
    return followedBy(text, {"La destinazione resta " + destination + ".", "The destination is still " + destination + "."});
}

// `why` chooses the clause, and the sentence after it tells what working without the key means.
// `error` matters only for None and Unusable; the other reasons explain themselves and ignore it.
Text keyNotUsed(const std::string& file, KeyProblem why, int error) {
    Text reason;
    switch (why) {
        case KeyProblem::Link: reason = {"e' un collegamento simbolico", "it is a symbolic link"}; break;
        case KeyProblem::NotAFile: reason = {"non e' un file normale", "it is not a regular file"}; break;
        case KeyProblem::NotOwned: reason = {"appartiene a un altro utente", "it belongs to another user"}; break;
        // Mode 0600 lets the owner read and write and gives nothing to the group or to others.
        case KeyProblem::OpenToOthers:
            reason = {"i suoi permessi non sono 0600, altri potrebbero conoscerla",
                      "its mode is not 0600, so others could know it"};
            break;
        case KeyProblem::WrongSize: reason = {"non contiene una chiave di 32 byte", "it does not hold a key of 32 bytes"}; break;
        case KeyProblem::None:
        case KeyProblem::Unusable: {
            // The system's words go in parentheses only when an error was recorded: EACCES adds "
            // (Permission denied)", while 0 adds nothing rather than an empty pair.
            const std::string system = error == 0 ? "" : " (" + systemReason(error) + ")";
            reason = {"non si puo' leggere ne' creare" + system, "it cannot be read or made" + system};
            break;
        }
        case KeyProblem::Nowhere:
            reason = {"nessuna cartella la puo' tenere, perche' ne' XDG_DATA_HOME ne' HOME indicano un percorso assoluto",
                      "no folder can keep it, as neither XDG_DATA_HOME nor HOME names an absolute path"};
            break;
    }
    // An empty path would leave a gap in the sentence, so the key's constant name stands in for
    // it.
    const std::string shown = file.empty() ? kStreamKeyFile : file;
    // The consequences are fixed text, the same for each reason. They have to be reworded if
    // merging or undoing comes to depend on the key in another way.
    return {"La chiave " + shown + " non viene usata: " + reason.it +
                ". Senza di essa ogni unione scompatta per intero il pacchetto di destinazione, e nessuna modifica "
                "si potra' annullare.",
            "The key " + shown + " is not used: " + reason.en +
                ". Without it every merge unpacks the destination packet whole, and no change can be undone."};
}

// Promises an unchanged packet and undeleted sources, so it is true only while the old archive is
// still in place and the deletions haven't begun. rebuildFailed makes the same promise.
Text memberDamaged(const std::string& archive, const std::string& member) {
    return {"Errore di lettura da " + member + " in " + archive +
                ": i suoi dati sono danneggiati. Il pacchetto precedente e' rimasto com'era e nessun file sorgente "
                "e' stato cancellato.",
            "Could not read " + member + " in " + archive +
                ": its data is damaged. The previous packet is unchanged and no source file was deleted."};
}

Text rebuildFailed(const std::string& archive) {
    return {"Impossibile scrivere il pacchetto " + archive +
                ". Il pacchetto precedente e' rimasto com'era e nessun file sorgente e' stato cancellato.",
            "Could not write the packet " + archive +
                ". The previous packet is unchanged and no source file was deleted."};
}

// For a write that fails before the packet is touched. Once the packet has been replaced
// "cancelled" would be false, and writeFailedAfterChange is the one to use.
Text writeFailed(const std::string& file) {
    return followedBy(couldNotWrite(file), {"Operazione annullata: il pacchetto non e' stato modificato.",
                                            "Operation cancelled: the packet was not changed."});
}

// Takes a failure already put into words and adds the request to it. It says nothing itself about
// whether the packet changed; that has to come from `failure`.
Text selectAgainAfter(const Text& failure) {
    return followedBy(failure, {"Il pacchetto va selezionato di nuovo prima della prossima operazione.",
                                "Select the packet again before the next operation."});
}

Text changeMadeSelectAgain() { return kChangeMadeReselect; }

// The write failed but the change is in the packet, so the text must not say that the operation
// was cancelled: a user who believed it might make the same change twice.
Text writeFailedAfterChange(const std::string& file) { return followedBy(couldNotWrite(file), kChangeMadeReselect); }

// The merge stands and only the clean-up was given up. `file` is what could not be written, not
// one of the sources.
Text sourcesKeptAfterMerge(const std::string& file) {
    return followedBy(couldNotWrite(file), {"L'unione e' stata fatta, ma i file sorgente uniti non sono stati cancellati.",
                                            "The merge was made, but the merged source files were not deleted."});
}

// `file` is what could not be written and `renamedTo` the packet's new name. Both are strings, so
// a swap would go unnoticed by the compiler.
Text writeFailedAfterRename(const std::string& file, const std::string& renamedTo) {
    return followedBy(couldNotWrite(file),
                      {"Il pacchetto e' stato rinominato " + renamedTo + ": riselezionalo come file di destinazione.",
                       "The packet was renamed to " + renamedTo + ": please reselect it as destination file."});
}

// Says that the packet was not changed, as do copyFailed and renameFailed, so these three belong
// to the steps before the packet is replaced.
Text readFailed(const std::string& file) {
    return {"Errore di lettura da " + file + ". Operazione annullata: il pacchetto non e' stato modificato.",
            "Could not read " + file + ". Operation cancelled: the packet was not changed."};
}

Text copyFailed(const std::string& file) {
    return {"Impossibile copiare " + file + ". Operazione annullata: il pacchetto non e' stato modificato.",
            "Could not copy " + file + ". Operation cancelled: the packet was not changed."};
}

// Makes no statement about the packet, so unlike its neighbours it holds both before and after a
// change.
Text deleteFailed(const std::string& file) {
    return {"Impossibile cancellare " + file + ".", "Could not delete " + file + "."};
}

Text renameFailed(const std::string& file) {
    return {"Impossibile rinominare " + file + ". Operazione annullata: il pacchetto non e' stato modificato.",
            "Could not rename " + file + ". Operation cancelled: the packet was not changed."};
}

Text textBeyondData(const std::string& file) {
    return {"Il pacchetto e' danneggiato: un messaggio va oltre la fine di " + file + ".",
            "The packet is damaged: a message lies beyond the end of " + file + "."};
}

// 65535 is the largest value of an unsigned 16-bit number, and an area with exactly that many
// still fits: the message is for 65536 and up. The number is written into the text, so the check
// made by the caller has to agree with it.
Text totalTooLarge(const std::string& area) {
    return {"L'area " + area + " avrebbe piu' di 65535 messaggi: unione annullata.",
            "Area " + area + " would hold more than 65535 messages: merge cancelled."};
}

Text overwriteFailed(const std::string& archive) {
    return {"Impossibile sostituire " + archive + ": il file scelto resta la destinazione.",
            "Could not replace " + archive + ": the chosen file stays the destination."};
}

// Here a copy that can't be kept stops the replacement. undoNotKept is the opposite case, where
// the change goes on and only its undo is lost.
Text overwriteNotKept(const std::string& archive) {
    return {"Impossibile conservare " + archive +
                " per l'annullamento (disco pieno?): non e' stato sostituito, e il file scelto resta la destinazione.",
            "Could not keep " + archive +
                " for an undo (disk full?): it was not replaced, and the chosen file stays the destination."};
}

// The same refusal as overwriteNotKept for another cause: freeing disk space would not help, as
// what is lacking is the key to sign with.
Text overwriteWithoutKey(const std::string& archive) {
    return {"Impossibile conservare " + archive +
                " per l'annullamento: manca la chiave con cui firmarne la copia. Non e' stato sostituito, e il file "
                "scelto resta la destinazione.",
            "Could not keep " + archive +
                " for an undo: there is no key to sign the undo set with. It was not replaced, and the chosen file "
                "stays the destination."};
}

// rebuildFailed without its words about source files, since a purge has none.
Text purgeRebuildFailed(const std::string& archive) {
    return {"Impossibile scrivere il pacchetto " + archive + ". Il pacchetto precedente e' rimasto com'era.",
            "Could not write the packet " + archive + ". The previous packet is unchanged."};
}

Text packetTooLarge(const std::string& file) {
    return {"Il pacchetto unito supererebbe i 4 GB in " + file + ": unione annullata.",
            "The merged packet would exceed 4 GB in " + file + ": merge cancelled."};
}

// Unlike rebuildFailed, this can't say that the previous packet is unchanged, because the new one
// has been written. It can say that the sources are still there, which matters because the new
// packet might not outlast a power cut.
Text rebuildNotSynced(const std::string& archive) {
    return {"Il pacchetto " + archive + " e' stato scritto ma non salvato sul disco. Nessun file sorgente e' stato cancellato.",
            "The packet " + archive + " was written but could not be saved to disk. No source file was deleted."};
}

// The temporary file was replaced before it could become the packet, so the old packet is still
// the one in place. recordSwapped tells the same of a file that lies beside the packet.
Text archiveSwapped(const std::string& archive) {
    return {"Il pacchetto " + archive + " non e' stato riscritto: mentre veniva scritto, il suo file temporaneo e' stato "
                "sostituito da un altro utente o programma. Il pacchetto e' rimasto com'era e nessun file sorgente e' "
                "stato cancellato.",
            "The packet " + archive + " was not rebuilt: while it was written, its temporary file was replaced by "
                "another user or program. The packet is as it was and no source file was deleted."};
}

Text recordSwapped(const std::string& archive, const std::string& record) {
    return {"Il pacchetto " + archive + " non e' stato riscritto: il file " + record + " accanto ad esso e' stato "
                "sostituito da un altro utente o programma mentre veniva scritto. Il pacchetto e' rimasto com'era e "
                "nessun file sorgente e' stato cancellato.",
            "The packet " + archive + " was not rebuilt: the file " + record + " beside it was replaced by another "
                "user or program as it was written. The packet is as it was and no source file was deleted."};
}

// A notice and not a failure: by the time it is shown the lock is held, on a new file, and the
// file found there still exists under the name `aside`.
Text lockFileSetAside(const std::string& lockFile, const std::string& aside) {
    return {"Il file di blocco " + lockFile + " non era un tuo file: e' stato messo da parte come " + aside +
                ", e il blocco e' stato preso su un file nuovo.",
            "The lock file " + lockFile + " was not a file of yours: it was moved aside as " + aside +
                ", and the lock was taken on a new file."};
}

// `ours` tells which test failed, not that the record is good: true means that the file is the
// user's own private one but lacks a valid signature, false that it is not even that. In both
// cases the sources it names stay.
Text deletionRecordNotTrusted(const std::string& archive, const std::string& record, bool ours) {
    const Text why = ours ? Text{"non e' firmato con la tua chiave", "it is not signed with your key"}
                          : Text{"non e' un tuo file privato", "it is not a private file of yours"};
    return {"Il file " + record + " accanto a " + archive + " non e' affidabile (" + why.it +
                "): i file sorgente che nomina non sono stati cancellati.",
            "The record " + record + " beside " + archive + " is not trusted (" + why.en +
                "): the sources it names were not deleted."};
}

// Tries the causes from the least to the most specific knowledge: no shortage measured, a file too
// large for the format, and last a disk with too little room.
Text unpackWriteFailed(const std::optional<SpaceShortage>& shortage, const std::string& target) {
    if (!shortage) return writeFailed(target);
    const SpaceShortage& s = *shortage;
    // These begin with a space because they are joined with a plain +, not through followedBy,
    // which would put in a space of its own.
    const std::string cancelledIt = " Operazione annullata: il pacchetto non e' stato modificato.";
    const std::string cancelledEn = " Operation cancelled: the packet was not changed.";
    // Looked at before the free space, because more room on the disk would not make a file of this
    // size fit into a packet. The byte counts of the disk are left out for the same reason.
    if (!s.unaddressable.empty()) {
        const std::string size = std::to_string(s.unaddressableSize);
        return {"Impossibile scrivere " + s.unaddressable + ": i suoi " + size +
                    " byte superano i 4 GB che un pacchetto puo' indirizzare." + cancelledIt,
                "Could not write " + s.unaddressable + ": its " + size +
                    " bytes are more than the 4 GB a packet can address." + cancelledEn};
    }
    // A need of 5000000 with 1200000 free reads "unpacking needs 5000000 bytes, 1200000 are free."
    const std::string needed = std::to_string(s.needed), available = std::to_string(s.available);
    return {"Impossibile scrivere " + target + ": servono " + needed + " byte, ne sono liberi " + available + "." +
                cancelledIt,
            "Could not write " + target + ": unpacking needs " + needed + " bytes, " + available + " are free." +
                cancelledEn};
}

// Makes a member's name fit to show on one line: a line break or an escape byte in it would
// otherwise act on the display. The result is for reading only and can't be turned back into the
// name, as a backslash already in the name is not marked.
std::string shownMemberName(const std::string& name) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned. Where char is signed, one from 0x80 up would be negative,
    // pass the test for control characters and index kHex out of its range.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            // The high four bits, then the low four: for 0x1B, 0x1B >> 4 is 1 and 0x1B & 15 is 11,
            // which gives "\x1B".
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            // Bytes from 0x80 up go through as they are, which leaves names in UTF-8 readable.
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Short clauses for the parentheses in membersNotCarried, hence no capital and no full stop. The
// switch has no default, so a compiler that warns about unhandled enumerators can point out a new
// reason that lacks its words.
Text dropReason(DropReason reason) {
    switch (reason) {
        case DropReason::NameTooLong: return {"nome troppo lungo", "name too long"};
        case DropReason::HiddenName: return {"nome che inizia con un punto", "name starts with a dot"};
        case DropReason::ControlCharacter: return {"caratteri di controllo nel nome", "control characters in the name"};
        case DropReason::NotPlainFile: return {"non e' un file normale", "not a plain file"};
        case DropReason::Encrypted: return {"cifrato", "encrypted"};
        case DropReason::UnsupportedMethod: return {"compressione non supportata", "unsupported compression"};
        case DropReason::Damaged: return {"dati danneggiati o di dimensione diversa da quella dichiarata",
                                          "damaged, or not of its declared size"};
        case DropReason::SharedName: return {"stesso nome di un altro membro", "the same name as another member"};
    }
    // Reached only by a value that none of the cases names.
    return {"?", "?"};
}

// Names each dropped member with its reason, as in "a.txt (encrypted), b.txt (not a plain file)".
// The list closes the sentence, so `dropped` is expected to hold at least one member.
Text membersNotCarried(const std::vector<DroppedMember>& dropped) {
    std::string it, en;
    for (const DroppedMember& d : dropped) {
        // The name is cleaned for display once and used in both languages; only the reason differs
        // between them.
        const std::string name = shownMemberName(d.name);
        const Text why = dropReason(d.reason);
        it += (it.empty() ? "" : ", ") + name + " (" + why.it + ")";
        en += (en.empty() ? "" : ", ") + name + " (" + why.en + ")";
    }
    return {kNotABlueWavePacket.it + ": questi membri non potrebbero tornare nel pacchetto ricostruito: " + it + ".",
            kNotABlueWavePacket.en + ": these members could not go back into the rebuilt packet: " + en + "."};
}

// For a lock that another program holds, where waiting is enough. When the lock can't be taken for
// another cause, lockFailed gives that cause.
Text destinationBusy(const std::string& archive) {
    return {"Il pacchetto " + archive +
                " e' in uso da un altro programma Pakmeld (una finestra o pakmeld-cli). Nulla e' stato modificato: riprovare quando avra' finito.",
            "The packet " + archive +
                " is in use by another Pakmeld program (a window or pakmeld-cli). Nothing was changed: try again once it has finished."};
}

namespace {
// Why a lock was refused, after the words that say so: the folder named for the
// errors that mean it may not be written (the lock file lies there, hidden), else
// the system's reason alone.
Text lockCause(int error) {
    const std::string reason = systemReason(error);
    if (error == EACCES || error == EPERM || error == EROFS) {
        return {" (la cartella non e' scrivibile: " + reason + ")", " (the folder is not writable: " + reason + ")"};
    }
    // Each part brings its own leading punctuation, so the callers can append it directly: ENOSPC
    // gives ": No space left on device", and an error of 0 gives nothing, without a stray colon.
    return reason.empty() ? Text{"", ""} : Text{": " + reason, ": " + reason};
}
}  // namespace

Text lockFailed(const std::string& archive, int error) {
    const Text cause = lockCause(error);
    return {"Impossibile bloccare " + archive + cause.it + ". Operazione annullata: il pacchetto non e' stato modificato.",
            "Could not lock " + archive + cause.en + ". Operation cancelled: the packet was not changed."};
}

// The same cause as in lockFailed, but as a clause without the packet's name, capital or full
// stop, to be set into a line that supplies them.
Text lockRefused(int error) {
    const Text cause = lockCause(error);
    return {"impossibile bloccare il pacchetto" + cause.it, "could not lock the packet" + cause.en};
}

Text alreadyRunning(const std::string& workRoot) {
    return {"Pakmeld e' gia' in esecuzione in " + workRoot + ".", "Pakmeld is already running in " + workRoot + "."};
}

namespace {
// The separator goes before a name once something has been written, so {"a", "b"} gives "a, b" and
// an empty list gives an empty string.
std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}
}  // namespace

// Each list adds a sentence of its own and is passed over when empty; with three empty lists only
// the opening sentence is left.
Text mergedSourcesDeletedLate(const std::string& archive, const std::vector<std::string>& deleted,
                              const std::vector<std::string>& notDeleted, const std::vector<std::string>& stayed) {
    Text text{"Un'unione precedente in " + archive + " non aveva finito di cancellare i file sorgente.",
              "An earlier merge into " + archive + " had not finished deleting its sources."};
    if (!deleted.empty()) {
        text.it += " Cancellati ora: " + joined(deleted) + ".";
        text.en += " Deleted now: " + joined(deleted) + ".";
    }
    if (!notDeleted.empty()) {
        text.it += " Impossibile cancellare: " + joined(notDeleted) + ".";
        text.en += " Could not delete: " + joined(notDeleted) + ".";
    }
    // Told apart from `notDeleted` although both begin with the same words: for these files the
    // user also learns that the merge can still be undone. sourceStaysUndoKept makes the same
    // promise for a single file.
    if (!stayed.empty()) {
        text.it += " Impossibile cancellare: " + joined(stayed) +
                   " (restano, e l'annullamento dell'unione restituisce comunque il pacchetto di prima).";
        text.en += " Could not delete: " + joined(stayed) +
                   " (they stay, and the undo of the merge still gives back the packet before it).";
    }
    return text;
}

Text sourceStaysUndoKept(const std::string& file) {
    return {"Impossibile cancellare " + file +
                ": resta, e l'annullamento dell'unione restituisce comunque il pacchetto di prima.",
            "Could not delete " + file + ": it stays, and the undo of the merge still gives back the packet before it."};
}

Text mergeTotal(std::int64_t total) {
    const std::string n = std::to_string(total);
    return {"Il pacchetto di destinazione contiene ora " + n + " messaggi.",
            "The destination packet now holds " + n + " messages."};
}

// Worded as a condition because nothing has been deleted: this is the forecast, and purgeDone is
// the report.
Text purgeWouldKeep(std::int64_t kept, std::int64_t deleted) {
    const std::string k = std::to_string(kept), d = std::to_string(deleted);
    return {"La pulizia terrebbe " + k + " messaggi e ne eliminerebbe " + d + ".",
            "A purge would keep " + k + " messages and delete " + d + "."};
}

// Says outright that the change was made, so that a failed print is not taken for a failed
// operation. `reason` may be empty, and its colon then goes too.
Text reportLostAfterChange(const std::string& reason) {
    const std::string why = reason.empty() ? "" : ": " + reason;
    return {"impossibile scrivere sullo standard output" + why + "; la modifica del pacchetto e' stata fatta comunque",
            "could not write the standard output" + why + "; the change to the packet was made all the same"};
}

// An error of 0 leaves the bare "could not read"; otherwise the system's words follow the colon.
Text cannotRead(int error) {
    const std::string reason = systemReason(error);
    const std::string why = reason.empty() ? "" : ": " + reason;
    return {"impossibile leggere" + why, "could not read" + why};
}

Text notAPacketOf(const std::string& base) {
    return {"non e' un pacchetto Blue Wave di " + base, "not a Blue Wave packet of " + base};
}

// Quotes the question whole, so that the user sees what was decided for them. The answer No itself
// has to be given by the caller; this only reports it.
Text questionRefused(const Text& question) {
    return {"domanda senza risposta in questo comando, risposto No: " + question.it,
            "a question this command has no answer for, answered No: " + question.en};
}

// Shows the time in the local time zone, with month names from its own tables. Both languages can
// thus be made in one call, whatever locale the process runs in.
Text changeTime(std::int64_t secondsSinceEpoch) {
    static constexpr const char* kEnglishMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static constexpr const char* kItalianMonths[] = {"gen", "feb", "mar", "apr", "mag", "giu",
                                                     "lug", "ago", "set", "ott", "nov", "dic"};
    const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm local {};
    // Fails when the year doesn't fit into tm_year. The "?" then takes the date's place, and the
    // message around it can still be shown.
    if (!::localtime_r(&t, &local)) return sameText("?");
    // "09:07" needs five characters and the closing null, so eight are enough.
    char clock[8];
    std::snprintf(clock, sizeof clock, "%02d:%02d", local.tm_hour, local.tm_min);
    // tm_year counts from 1900, so 124 gives 2024, and tm_mon runs from 0 to 11, which indexes the
    // tables directly. The day has no leading zero: "5 Mar 2024 09:07", in Italian "5 mar 2024
    // 09:07".
    const std::string day = std::to_string(local.tm_mday), year = std::to_string(local.tm_year + 1900);
    return {day + " " + kItalianMonths[local.tm_mon] + " " + year + " " + clock,
            day + " " + kEnglishMonths[local.tm_mon] + " " + year + " " + clock};
}

namespace {
// A change named as the undo names it: Italian with its article, the same after
// "prima di", and English.
struct ChangeWords {
    const char* it;
    // Kept apart because Italian fuses "di" with the article, "di" and "la" giving "della", so
    // this form can't be made by putting a word before `it`.
    const char* itAfterBefore;
    const char* en;
};

// The pointers lead to string literals, which last as long as the program, so the struct can be
// copied and returned freely. A new kind of change needs its three forms here.
ChangeWords changeWords(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::Merge: return {"l'unione", "dell'unione", "the merge"};
        case ChangeKind::Purge: return {"la pulizia", "della pulizia", "the purge"};
        case ChangeKind::Overwrite: return {"la sostituzione", "della sostituzione", "the replacement"};
    }
    return {"?", "?", "?"};
}
}  // namespace

Text changeOf(ChangeKind kind, std::int64_t when) {
    const Text time = changeTime(when);
    const ChangeWords words = changeWords(kind);
    // The conversion to std::string is needed, since two C strings can't be added. A merge gives
    // "the merge of 5 Mar 2024 09:07".
    return {std::string(words.it) + " del " + time.it, std::string(words.en) + " of " + time.en};
}

namespace {
// Chooses singular or plural. A count of 0 would read "0 source packets", so restoreQuestion and
// undoDone ask for it only when there are sources.
Text sourcePackets(std::size_t n) {
    const std::string count = std::to_string(n);
    return n == 1 ? Text{"1 pacchetto sorgente", "1 source packet"}
                  : Text{count + " pacchetti sorgente", count + " source packets"};
}
}  // namespace

namespace {
// `head` is what to restore, as the question names it.
Text restoreQuestion(const Text& head, ChangeKind kind, std::int64_t when, std::size_t sources,
                     const std::vector<std::string>& sourceNames) {
    const Text time = changeTime(when);
    const ChangeWords words = changeWords(kind);
    // `head` has to be the start of a question, without its question mark. "Restore X" grows into
    // "Restore X as it was before the merge of 5 Mar 2024 09:07, and 2 source packets (a, b)?"
    Text text{head.it + " com'era prima " + words.itAfterBefore + " del " + time.it,
              head.en + " as it was before " + words.en + " of " + time.en};
    // The number comes from `sources` and not from the size of the list, so the count can be told
    // when the names are not known. With a count of 0 the names are not shown at all.
    if (sources > 0) {
        const Text packets = sourcePackets(sources);
        text.it += ", e " + packets.it;
        text.en += ", and " + packets.en;
        if (!sourceNames.empty()) {
            std::string names;
            for (const std::string& name : sourceNames) names += (names.empty() ? "" : ", ") + name;
            text.it += " (" + names + ")";
            text.en += " (" + names + ")";
        }
    }
    text.it += "?";
    text.en += "?";
    return text;
}
}  // namespace

Text undoQuestion(const std::string& archive, ChangeKind kind, std::int64_t when, std::size_t sources,
                  const std::vector<std::string>& sourceNames) {
    return restoreQuestion({"Ripristinare " + archive, "Restore " + archive}, kind, when, sources, sourceNames);
}

Text undoMissingQuestion(const std::string& archive, ChangeKind kind, std::int64_t when, std::size_t sources,
                         const std::vector<std::string>& sourceNames) {
    // Here the head is a finished sentence and then the start of the question, "Restore it", which
    // restoreQuestion carries on in the same way as for undoQuestion.
    return restoreQuestion({archive + " non c'e' piu', ma puo' essere ripristinato. Ripristinarlo",
                            archive + " is missing, and can be restored. Restore it"},
                           kind, when, sources, sourceNames);
}

Text undoDone(const std::string& archive, std::size_t sources) {
    Text text{archive + " e' stato ripristinato", archive + " has been restored"};
    if (sources > 0) {
        const Text packets = sourcePackets(sources);
        text.it += ", insieme a " + packets.it;
        // English needs a verb that agrees with the number, "1 source packet is back" but "2
        // source packets are back"; the Italian "insieme a" does without one.
        text.en += ", and " + packets.en + (sources == 1 ? " is" : " are") + " back";
    }
    text.it += ".";
    text.en += ".";
    return text;
}

Text nothingToUndo(const std::string& archive) {
    return {"Non c'e' nessuna modifica di " + archive + " da annullare.",
            "There is no change of " + archive + " to undo."};
}

// Refuses because putting the old packet back would throw away what was changed since. The text
// says that nothing was modified, so it has to come before any restoring starts.
Text undoOutdated(const std::string& archive) {
    return {"Impossibile annullare: " + archive +
                " e' stato modificato dopo l'ultima unione o pulizia. Il pacchetto non e' stato modificato.",
            "Cannot undo: " + archive +
                " was changed after its last merge or purge. The packet was not changed."};
}

// `source` is the file in the way. Refusing leaves it as it is, where the undo would have to put
// the older file under the same name.
Text undoSourceExists(const std::string& archive, const std::string& source) {
    return {"Impossibile annullare: esiste di nuovo un file " + source + ", che l'annullamento di " + archive +
                " dovrebbe ripristinare. Il pacchetto non e' stato modificato.",
            "Cannot undo: a file " + source + " exists again, which the undo of " + archive +
                " would restore. The packet was not changed."};
}

Text undoSetDamaged(const std::string& archive) {
    return {"Impossibile annullare: la copia di " + archive +
                " conservata per l'annullamento non e' integra. Il pacchetto non e' stato modificato.",
            "Cannot undo: the copy of " + archive + " kept for the undo is damaged. The packet was not changed."};
}

// Gives no cause, for a failure that the more exact refusals above don't describe.
Text undoFailed(const std::string& archive) {
    return {"Impossibile annullare l'ultima modifica di " + archive + ". Il pacchetto non e' stato modificato.",
            "Could not undo the last change of " + archive + ". The packet was not changed."};
}

// A warning rather than a refusal: the change is still made, but without the means to take it
// back.
Text undoNotKept(const std::string& archive) {
    return {"Impossibile conservare lo stato precedente di " + archive +
                " (disco pieno?): questa modifica non potra' essere annullata.",
            "Could not keep the previous state of " + archive + " (disk full?): this change cannot be undone."};
}

// Gives a clause for undoSetNotTrusted and undoSetSetAside to set after their colon. `owner` is
// shown only where another user's ownership is the reason, and `record` only where the fault lies
// in that file and not in the folder.
Text whyUndoSetNotTrusted(const UntrustedSet& untrusted) {
    const std::string uid = std::to_string(untrusted.owner);
    const std::string& record = untrusted.record;
    switch (untrusted.why) {
        case UntrustedSet::Why::NotAFolder: return {"non e' una cartella", "it is not a folder"};
        case UntrustedSet::Why::OthersFolder:
            return {"e' di un altro utente (uid " + uid + ")", "it is another user's (uid " + uid + ")"};
        case UntrustedSet::Why::OpenFolder: return {"altri utenti possono scriverci", "others may write to it"};
        case UntrustedSet::Why::OthersRecord:
            return {"il suo file " + record + " e' di un altro utente (uid " + uid + ")",
                    "its file " + record + " is another user's (uid " + uid + ")"};
        case UntrustedSet::Why::OpenRecord:
            return {"altri utenti possono scrivere il suo file " + record, "others may write to its file " + record};
        case UntrustedSet::Why::NotSigned:
            return {"il suo file " + record + " non e' firmato con la tua chiave",
                    "its file " + record + " is not signed with your key"};
    }
    return {"?", "?"};
}

// The distrusted set stops the undo here. undoSetSetAside reports the same finding during a new
// change, which goes on with a set of its own.
Text undoSetNotTrusted(const std::string& archive, const UntrustedSet& untrusted) {
    const Text why = whyUndoSetNotTrusted(untrusted);
    const std::string dir = untrusted.dir.string();
    return {"Impossibile annullare: " + dir + ", accanto a " + archive + ", non e' affidabile: " + why.it +
                ". Il pacchetto non e' stato modificato.",
            "Cannot undo: " + dir + ", beside " + archive + ", is not trusted: " + why.en +
                ". The packet was not changed."};
}

Text undoSetSetAside(const std::string& archive, const UntrustedSet& untrusted) {
    const Text why = whyUndoSetNotTrusted(untrusted);
    const std::string dir = untrusted.dir.string();
    return {dir + ", accanto a " + archive + ", non e' affidabile: " + why.it +
                ". E' stato messo da parte cosi' com'e', e questa modifica tiene un annullamento suo.",
            dir + ", beside " + archive + ", is not trusted: " + why.en +
                ". It was moved aside as it is, and this change keeps an undo of its own."};
}

Text undoFinishedLate(const std::string& archive) {
    return {"Un annullamento interrotto di " + archive + " e' stato completato.",
            "An undo of " + archive + " that was cut short has been finished."};
}

// The counterpart of undoFinishedLate. It promises another try, so it fits only where the
// interrupted undo is left in a state that can be taken up again.
Text undoNotFinished(const std::string& archive) {
    return {"Un annullamento interrotto di " + archive + " non ha potuto essere completato; sara' ritentato.",
            "An undo of " + archive + " that was cut short could not be finished; it will be tried again."};
}

}  // namespace pakmeld::ops::msg
