// Every text that the operations show, in Italian and English. The quoted
// texts of the original program are kept exactly, typos included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ops/report_values.h"
#include "ops/text.h"

namespace pakmeld::ops::msg {

// Status line.
inline const Text kReady{"Pronto", "Ready"};
inline const Text kUnpackingAndChecking{"Scompattamento e controllo dei files in corso",
                                        "Unpacking and checking files in progress"};
inline const Text kWritingDestination{"Scrittura del file destinazione in corso", "Writing destination file"};
inline const Text kValidating{"Sto controllando il file di destinazione.... ", "Validating destination fille...."};
inline const Text kMerging{"Unione in corso, attendere prego...", "Merging in progress, please wait..."};
inline const Text kCancelled{"Annullato: il pacchetto non e' stato modificato.", "Cancelled: the packet was not changed."};
inline const Text kTooLateToCancel{"Troppo tardi per annullare: la modifica era gia' stata fatta.",
                                   "Too late to cancel: the change was already made."};
inline const Text kPurging{"Pulizia del pacchetto in corso. Attendere prego...", "Purging in progress, please wait..."};

// Checks.
inline const Text kNoDestination{"Devi specificare un file di destinazione.", "You must specify a destination file."};
inline const Text kNoSource{"Devi specificare un file sorgente.", "You must specify a source file."};
inline const Text kSamePacket{"Attenzione: il pacchetto sorgente e di destinazione coincidono.",
                              "Warning: you have to specify two different files"};
inline const Text kSourceInvalid{"Il file sorgente non e' valido", "Source file is invalid"};
inline const Text kReselectDestination{"Devi riselezionare il file di destinazione.", "Please reselect destination file."};
inline const Text kDestinationInvalid{"Il file di destinazione non e' valido", "Destination file is invalid"};
inline const Text kNotABlueWavePacket{"Il file specificato non e' un pacchetto Blue Wave", "Specified File is invalid"};

// Questions and reports with numbers or names in them.
Text packetXofY(int x, int y);
Text renameQuestion(const std::string& prefix);
// What the overwrite question says of the undo: nothing when no undo set is kept
// (the setting is off); else that the packet replaced comes back with an undo,
// and, when the archive has an undo set now, that the set goes.
enum class OverwriteUndo { NotKept, Kept, KeptInPlaceOfEarlier };
Text overwriteQuestion(const std::string& prefix, OverwriteUndo undo);
Text mergeDone(std::int64_t total);
// A source that the destination's ledger lists as merged at `when`.
Text mergeAgainQuestion(const std::string& source, std::int64_t when);
// Said of a source skipped as merged already at `when`, which stays where it is.
Text alreadyMergedKept(const std::string& source, std::int64_t when);
inline const Text kPurgePrompt{"Tenere i messaggi degli ultimi giorni: ", "Keep messages of last days:"};
Text purgeConfirm(const std::string& days);
Text purgeDone(std::int64_t kept, std::int64_t deleted);

// Failures that the original program passed over; each stops the operation
// with the packet left as it was (but those said to come after the change).
Text rebuildFailed(const std::string& archive);
// The archive's member `member` is damaged (its bytes no longer those it was
// written with), and nothing else holds what the rebuild takes from it.
Text memberDamaged(const std::string& archive, const std::string& member);
Text writeFailed(const std::string& file);
Text readFailed(const std::string& file);
Text copyFailed(const std::string& file);
Text deleteFailed(const std::string& file);
Text renameFailed(const std::string& file);
Text textBeyondData(const std::string& file);
Text totalTooLarge(const std::string& area);
Text overwriteFailed(const std::string& archive);
// The archive a Yes to the overwrite question would replace could not be kept for
// an undo, as the question promised: nothing was replaced.
Text overwriteNotKept(const std::string& archive);
// The same refused before the question, as there is no key to sign an undo set
// with (keyNotUsed said why): nothing was replaced.
Text overwriteWithoutKey(const std::string& archive);
Text purgeRebuildFailed(const std::string& archive);
Text packetTooLarge(const std::string& file);
Text rebuildNotSynced(const std::string& archive);
// The rebuilt archive's temporary was swapped for another file before the rename.
Text archiveSwapped(const std::string& archive);
// A record beside the packet that, once written, was another file under its name.
Text recordSwapped(const std::string& archive, const std::string& record);
// A deletion record beside the archive that is not one to trust: `ours` when it is
// the user's own file, only not signed with the user's key.
Text deletionRecordNotTrusted(const std::string& archive, const std::string& record, bool ours);
// What lay under the lock file's name was not a file of the user's and was moved aside.
Text lockFileSetAside(const std::string& lockFile, const std::string& aside);
// A rebuild that failed (`failure` says how) after the work copy gave back the
// texts it held: the packet is chosen again before the next operation.
Text selectAgainAfter(const Text& failure);
// A rebuild that went through, but left the work copy no packet.
Text changeMadeSelectAgain();
// Failures after the new archive is in place (or the packet renamed): they say
// that the change was made, and what is left to do.
Text writeFailedAfterChange(const std::string& file);
Text sourcesKeptAfterMerge(const std::string& file);
Text writeFailedAfterRename(const std::string& file, const std::string& renamedTo);
// An unpack into `target` that failed to write: how much it needed when it stopped
// for want of space (`shortage`), else writeFailed.
Text unpackWriteFailed(const std::optional<SpaceShortage>& shortage, const std::string& target);
// A member name as a message shows it: control characters as \xNN.
std::string shownMemberName(const std::string& name);
// Why a member could not be unpacked, in a few words.
Text dropReason(DropReason reason);
// A destination refused at validation because these members would not reach the
// rebuilt archive; it opens with the words of kNotABlueWavePacket.
Text membersNotCarried(const std::vector<DroppedMember>& dropped);

// A file dropped onto the window or named on its command line that is no packet
// (`why`, anything but PacketProbe::Packet): the destination stays `destination`
// ("*" for none).
Text notTakenAsDestination(const std::string& file, PacketProbe why, const std::string& destination);

// There is no key to use: the file (empty: none is known) is not trusted, can't
// be made (`error`, the system's reason, an errno or 0), or has no folder (`why`,
// anything but KeyProblem::None).
Text keyNotUsed(const std::string& file, KeyProblem why, int error = 0);

// One writer per packet: another run holds the packet, or holds the work areas.
Text destinationBusy(const std::string& archive);
// The lock of `archive` could not be had: the hidden file beside it could not be
// made, for the system's reason `error` (an errno; EACCES: a folder we may not write).
Text lockFailed(const std::string& archive, int error);
Text alreadyRunning(const std::string& workRoot);
// A run that broke off after its merge had not deleted the merged sources yet.
// `stayed`: could not be deleted, while the undo still gives back the packet before.
Text mergedSourcesDeletedLate(const std::string& archive, const std::vector<std::string>& deleted,
                              const std::vector<std::string>& notDeleted,
                              const std::vector<std::string>& stayed = {});
// A merged source that could not be deleted (nor moved into the undo set).
Text sourceStaysUndoKept(const std::string& file);

// Command-line reports.
Text mergeTotal(std::int64_t total);
Text purgeWouldKeep(std::int64_t kept, std::int64_t deleted);
// The standard output failed (`reason`, may be empty) after the change was made.
Text reportLostAfterChange(const std::string& reason);
// Each follows the name of the file it is about.
inline const Text kNoSuchFile{"file inesistente", "no such file"};
inline const Text kIsADirectory{"e' una cartella", "is a directory"};
inline const Text kNotARegularFile{"non e' un file normale", "is not a regular file"};
inline const Text kNotAnArchive{"non e' un archivio di pacchetto", "not a packet archive"};
Text notAPacketOf(const std::string& base);
// A file that could not be opened for reading, for the system's reason `error` (an errno).
Text cannotRead(int error);
// The packet's lock could not be had (see lockFailed).
Text lockRefused(int error);
// A question that the command has no answer for: it is answered No.
Text questionRefused(const Text& question);

// Undo of the last merge or purge.
// The local time of a change, as "21 Dec 2026 10:15" (Italian "21 dic 2026 10:15").
Text changeTime(std::int64_t secondsSinceEpoch);
// "the merge of 21 Dec 2026 10:15" / "l'unione del 21 dic 2026 10:15"; "the
// replacement of ..." / "la sostituzione del ..." for an overwrite.
Text changeOf(ChangeKind kind, std::int64_t when);
// With `sourceNames` (the packets it brings back, one per source) the question
// names them: "..., and 2 source packets (a.001, b.002)?".
Text undoQuestion(const std::string& archive, ChangeKind kind, std::int64_t when, std::size_t sources,
                  const std::vector<std::string>& sourceNames = {});
// The same when the archive is gone (deleted since the change): the set brings it back.
Text undoMissingQuestion(const std::string& archive, ChangeKind kind, std::int64_t when, std::size_t sources,
                         const std::vector<std::string>& sourceNames = {});
Text undoDone(const std::string& archive, std::size_t sources);
Text nothingToUndo(const std::string& archive);
Text undoOutdated(const std::string& archive);
Text undoSourceExists(const std::string& archive, const std::string& source);
Text undoSetDamaged(const std::string& archive);
Text undoFailed(const std::string& archive);
Text undoNotKept(const std::string& archive);
// Why the folder under the undo set's name is not trusted: "it is another
// user's (uid 4242)".
Text whyUndoSetNotTrusted(const UntrustedSet& untrusted);
Text undoSetNotTrusted(const std::string& archive, const UntrustedSet& untrusted);
// A change moved such a folder out of the way of its own set.
Text undoSetSetAside(const std::string& archive, const UntrustedSet& untrusted);
Text undoFinishedLate(const std::string& archive);
Text undoNotFinished(const std::string& archive);

}  // namespace pakmeld::ops::msg
