#include "ops/undo_set.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <system_error>

#include "base/file_ops.h"
#include "ops/destination_lock.h"
#include "ops/messages.h"
#include "ops/record_file.h"
#include "base/io_fault.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::copyFileDurably;
using base::linkFile;
using base::makeDirectory;
using base::moveFileNoReplace;
using base::removeFile;
using base::renameFile;
using base::syncDirectory;

namespace {

constexpr std::string_view kHeader = "pakmeld-undo 1\n";
constexpr const char* kChangeRecord = "change";
constexpr const char* kKeptArchive = "archive";
constexpr const char* kUndoingMark = "undoing";
constexpr std::string_view kSourcePrefix = "source-";
constexpr std::string_view kFromSuffix = ".from";
// What the user's key signs each record for (sealRecord).
constexpr std::string_view kChangePurpose = "pakmeld undo change record";
constexpr std::string_view kSourcePurpose = "pakmeld undo source record";

// Where a change builds its set before its rename, and where the set it replaces
// goes for the moment of the swap.
fs::path stagingDir(const fs::path& archive) { return undoSetDir(archive).string() + "-new"; }
fs::path retiredDir(const fs::path& archive) { return undoSetDir(archive).string() + "-old"; }

bool isThere(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool isPlainFile(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A folder of the user's own (or root's) that nobody else may write to; any other
// under a set's name was put there by someone else, and is never trusted or removed.
bool ownDirectory(const fs::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
           (st.st_mode & 022) == 0;
}

// The same for a folder held open.
bool ownFolder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == 0) &&
           (st.st_mode & 022) == 0;
}

// Moves what someone else put under a set's name out of the way, under a name of
// its own beside it, so that the next change can keep its set; its content stays.
bool setAside(const fs::path& dir) {
    return RecordFolder(dir.parent_path()).setAside(dir.filename().string()).has_value();
}

bool removeTree(const fs::path& dir) {
    if (base::injectedFault(base::IoOp::Remove)) return false;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && !ownDirectory(dir)) return setAside(dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
    base::recordIo(base::IoChange::RemoveTree, dir);
    return !ec;
}

// The archive in the state a set names: the same file, unchanged.
bool sameState(const ArchiveIdentity& a, const ArchiveIdentity& b) {
    return a.file == b.file && a.directoryCrc == b.directoryCrc;
}

constexpr ChangeKind kChangeKinds[] = {ChangeKind::Merge, ChangeKind::Purge, ChangeKind::Overwrite};

std::optional<ChangeKind> kindOfWord(std::string_view word) {
    for (const ChangeKind kind : kChangeKinds) {
        if (word == changeKindWord(kind)) return kind;
    }
    return std::nullopt;
}

std::optional<std::int64_t> parseNumber(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The n of "source-n.from"; nullopt for any other name.
std::optional<int> sourceIndex(const std::string& name) {
    if (name.rfind(kSourcePrefix, 0) != 0 || name.size() <= kSourcePrefix.size() + kFromSuffix.size()) {
        return std::nullopt;
    }
    if (name.compare(name.size() - kFromSuffix.size(), kFromSuffix.size(), kFromSuffix) != 0) return std::nullopt;
    const auto n = parseNumber(std::string_view(name).substr(
        kSourcePrefix.size(), name.size() - kSourcePrefix.size() - kFromSuffix.size()));
    if (!n || *n < 1 || *n > 1000000) return std::nullopt;
    return static_cast<int>(*n);
}

fs::path keptSourceFile(const fs::path& dir, int n) { return dir / (std::string(kSourcePrefix) + std::to_string(n)); }
fs::path sourceRecordFile(const fs::path& dir, int n) {
    return dir / (std::string(kSourcePrefix) + std::to_string(n) + std::string(kFromSuffix));
}

// Why the folder under the set's name is not one to trust; nullopt when it is one
// (whether or not it holds a whole set).
std::optional<UntrustedSet> distrusted(const fs::path& dir, const std::optional<StreamKey>& key) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return std::nullopt;
    UntrustedSet untrusted{dir, UntrustedSet::Why::NotAFolder, static_cast<unsigned>(st.st_uid), {}};
    if (!S_ISDIR(st.st_mode)) return untrusted;
    if (!ownDirectory(dir)) {
        untrusted.why = st.st_uid == ::geteuid() || st.st_uid == 0 ? UntrustedSet::Why::OpenFolder
                                                                 : UntrustedSet::Why::OthersFolder;
        return untrusted;
    }
    // The records only: the kept files are second names of the archive and the
    // sources, whoever they belong to.
    std::vector<std::string> records;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == kChangeRecord || name == kUndoingMark || sourceIndex(name)) records.push_back(name);
    }
    std::sort(records.begin(), records.end());
    for (const std::string& name : records) {
        if (ownRecord(dir / name)) continue;
        struct stat rs {};
        const bool mine = ::lstat((dir / name).c_str(), &rs) != 0 || rs.st_uid == ::geteuid() || rs.st_uid == 0;
        untrusted.why = mine ? UntrustedSet::Why::OpenRecord : UntrustedSet::Why::OthersRecord;
        untrusted.owner = static_cast<unsigned>(rs.st_uid);
        untrusted.record = name;
        return untrusted;
    }
    // Records of the user's own that the user's key did not sign: made under another
    // key (another HOME, a key lost since) or by hand.
    const RecordFolder folder(dir);
    for (const std::string& name : records) {
        if (name == kUndoingMark) continue;
        const auto text = folder.read(name);
        if (text && unsealRecord(name == kChangeRecord ? kChangePurpose : kSourcePurpose, *text, key)) continue;
        untrusted.why = UntrustedSet::Why::NotSigned;
        untrusted.owner = static_cast<unsigned>(::geteuid());
        untrusted.record = name;
        return untrusted;
    }
    return std::nullopt;
}

// Out of the way, whatever it is: a folder that can't be trusted is set aside, content
// and all; one of ours (what a change of ours left) is removed.
bool clearAway(const fs::path& dir, const std::optional<StreamKey>& key) {
    if (isThere(dir) && distrusted(dir, key)) return setAside(dir);
    return removeTree(dir);
}

std::optional<UndoSet> readSet(const fs::path& dir, const std::optional<StreamKey>& key) {
    // Someone who may write to the folder could have put any of the user's own
    // records in it, or taken some out. Its records are read from the folder held
    // open, the one that was checked.
    const RecordFolder records(dir);
    if (!records.isOpen() || !ownFolder(records.fd())) return std::nullopt;
    const auto read = records.read(kChangeRecord);
    const auto text = read ? unsealRecord(kChangePurpose, *read, key) : std::nullopt;
    if (!text || text->rfind(kHeader, 0) != 0) return std::nullopt;
    std::vector<std::string_view> lines;
    std::string_view rest = std::string_view(*text).substr(kHeader.size());
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // cut short
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    const auto kind = lines.size() == 4 ? kindOfWord(lines[0]) : std::nullopt;
    if (!kind) return std::nullopt;
    UndoSet set;
    set.dir = dir;
    set.kind = *kind;
    const auto when = parseNumber(lines[1]);
    const auto produced = parseIdentity(lines[2]);
    const auto previous = parseIdentity(lines[3]);
    if (!when || !produced || !previous) return std::nullopt;
    set.when = *when;
    set.produced = *produced;
    set.previous = *previous;
    set.undoing = isThere(dir / kUndoingMark);

    std::error_code ec;
    std::vector<std::pair<int, KeptSource>> sources;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto n = sourceIndex(it->path().filename().string());
        if (!n) continue;
        const fs::path kept = keptSourceFile(dir, *n);
        // Named but not (or no longer) in the set: never moved in, or put back already.
        if (!isPlainFile(kept)) continue;
        const auto read = records.read(it->path().filename().string());
        const auto from = read ? unsealRecord(kSourcePurpose, *read, key) : std::nullopt;
        const auto source = from ? parseFileIdentity(std::string_view(*from).substr(0, from->find('\n')))
                                 : std::nullopt;
        if (!source) return std::nullopt;  // a set that can't say where a source lay is no set
        sources.push_back({*n, KeptSource{source->first, source->second, kept}});
    }
    if (ec) return std::nullopt;
    std::sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [n, source] : sources) set.sources.push_back(std::move(source));
    return set;
}

// The set (or the prepared one) of `archive` in the state `current`.
std::optional<UndoSet> setOf(const fs::path& archive, const ArchiveIdentity& current,
                             const std::optional<StreamKey>& key) {
    for (const fs::path& dir : {undoSetDir(archive), stagingDir(archive)}) {
        auto set = readSet(dir, key);
        if (set && sameState(set->produced, current)) return set;
    }
    return std::nullopt;
}

// Makes the prepared set the archive's set. Until this is done, or when it fails,
// the prepared one counts as the set all the same (setOf looks at both).
void promote(const fs::path& archive, const std::optional<StreamKey>& key) {
    const fs::path set = undoSetDir(archive), staging = stagingDir(archive), retired = retiredDir(archive);
    if (!isThere(staging)) return;
    if (isThere(set) && distrusted(set, key) && !setAside(set)) return;
    if (isThere(set)) {
        (void)clearAway(retired, key);
        if (!renameFile(set, retired)) return;
    }
    if (!renameFile(staging, set)) return;
    (void)syncDirectory(set.parent_path());
    (void)clearAway(retired, key);
}

// The archive the set keeps, by its content: a copy is another file with the same bytes.
bool sameContent(const ArchiveIdentity& a, const ArchiveIdentity& b) {
    return a.file.size == b.file.size && a.directoryCrc == b.directoryCrc;
}

// Moves the sources restored so far back into the set, and the mark away. False
// when something could not go back: the mark then stays.
bool rollBack(const std::vector<const KeptSource*>& restored, const UndoSet& set) {
    bool ok = true;
    for (const KeptSource* source : restored) ok = moveFileNoReplace(source->original, source->kept) && ok;
    return ok && removeFile(set.dir / kUndoingMark) && syncDirectory(set.dir);
}

// The steps of restoreUndoSet after the mark.
bool putBack(const fs::path& archive, const UndoSet& set) {
    std::vector<const KeptSource*> restored;
    // Sources first: cut short here, their messages are twice on the disk for a
    // moment, never nowhere.
    for (const KeptSource& source : set.sources) {
        if (!moveFileNoReplace(source.kept, source.original) || !syncDirectory(source.original.parent_path())) {
            if (isThere(source.original) && !isThere(source.kept)) restored.push_back(&source);
            (void)rollBack(restored, set);
            return false;
        }
        restored.push_back(&source);
    }
    const fs::path real = resolvedArchivePath(archive);
    // An archive that is gone is brought back, never put over one that came meanwhile.
    const bool missing = !isThere(real);
    if (!(missing ? moveFileNoReplace(set.dir / kKeptArchive, real) : renameFile(set.dir / kKeptArchive, real))) {
        (void)rollBack(restored, set);
        return false;
    }
    // Best effort from here: the archive is back, and a set left behind is one
    // whose change is no longer the archive's last state.
    (void)syncDirectory(real.parent_path());
    (void)removeTree(set.dir);
    return true;
}

// An undo cut short: finished when the archive is still what the change made, or
// tidied away when only the removal of the set was missing.
std::optional<Text> finishUndo(const fs::path& archive, const UndoSet& set) {
    const auto current = identifyArchive(archive);
    const std::string name = archive.filename().string();
    // The undo of an archive that was gone: cut short before it was back.
    if (!current && !isThere(resolvedArchivePath(archive)) && isPlainFile(set.dir / kKeptArchive)) {
        if (!putBack(archive, set)) return msg::undoNotFinished(name);
        return msg::undoFinishedLate(name);
    }
    if (!current) return std::nullopt;
    if (sameState(*current, set.produced)) {
        if (!putBack(archive, set)) return msg::undoNotFinished(name);
        return msg::undoFinishedLate(name);
    }
    if (sameContent(*current, set.previous) && set.sources.empty()) {
        (void)removeTree(set.dir);
        return msg::undoFinishedLate(name);
    }
    return std::nullopt;
}

}  // namespace

const char* changeKindWord(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::Merge: return "merge";
        case ChangeKind::Purge: return "purge";
        case ChangeKind::Overwrite: return "overwrite";
    }
    return "?";
}

bool restoreUndoSet(const fs::path& archive, const UndoSet& set) {
    if (!RecordFolder(set.dir).write(kUndoingMark, "")) return false;
    return putBack(archive, set);
}

bool keptArchiveIsWhole(const UndoSet& set) {
    const auto kept = identifyArchive(set.dir / kKeptArchive);
    return kept && sameContent(*kept, set.previous);
}

fs::path undoSetDir(const fs::path& archive) {
    return besideArchive(archive, ".pakmeld-undo");
}

UndoState undoStateOf(const fs::path& archive, const std::optional<StreamKey>& key) {
    UndoState state;
    const auto current = identifyArchive(archive);
    if (current) {
        if (auto set = setOf(archive, *current, key)) {
            state.kind = UndoState::Kind::Available;
            state.set = std::move(set);
            return state;
        }
    }
    if (auto set = readSet(undoSetDir(archive), key)) {
        // Nothing under the archive's name: the set is all there is of it.
        const bool gone = !current && !isThere(resolvedArchivePath(archive));
        state.kind = gone ? UndoState::Kind::Missing : UndoState::Kind::Outdated;
        state.set = std::move(set);
        return state;
    }
    if (auto untrusted = distrusted(undoSetDir(archive), key)) {
        state.kind = UndoState::Kind::Untrusted;
        state.untrusted = std::move(untrusted);
    }
    return state;
}

std::vector<UntrustedSet> setAsideUndoSets(const fs::path& archive, const std::optional<StreamKey>& key) {
    const fs::path set = undoSetDir(archive);
    const std::string prefix = set.filename().string() + "-";
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(set.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && name.find(kSetAsideInfix, prefix.size() - 1) != std::string::npos) {
            folders.push_back(it->path());
        }
    }
    std::sort(folders.begin(), folders.end());
    std::vector<UntrustedSet> aside;
    // One that reads as trusted now (the key it was made with is back) is not
    // listed: there is no reason to give for it.
    for (const fs::path& folder : folders) {
        if (auto untrusted = distrusted(folder, key)) aside.push_back(std::move(*untrusted));
    }
    return aside;
}

UndoKeeper::UndoKeeper(fs::path archive, ChangeKind kind, bool wanted, const std::optional<StreamKey>& key)
    : archive_(std::move(archive)), kind_(kind), wanted_(wanted), key_(key) {}

void UndoKeeper::prepare(const ArchiveIdentity& produced, const std::vector<fs::path>& movedSources) {
    // Without the user's key no set could be told from one planted: none is made.
    if (!wanted_ || !key_) return;
    const fs::path staging = stagingDir(archive_);
    // Left by a change that never reached its rename: it restores nothing.
    if (isThere(staging) && !clearAway(staging, key_)) return;
    const auto previous = identifyArchive(archive_);
    if (!previous || !makeDirectory(staging)) return;
    const fs::path real = resolvedArchivePath(archive_);
    // A second name keeps the old archive through the rename at no cost in space;
    // where the file system has none, a copy does.
    const fs::path kept = staging / kKeptArchive;
    // Its records go in through the folder made just now, held open: whoever renames
    // it away meanwhile gets no record of ours into any other folder.
    const RecordFolder records(staging);
    bool ok = records.isOpen() && ownFolder(records.fd());
    ok = ok && (linkFile(real, kept) || copyFileDurably(real, kept));
    // The change's own rename takes these away; each is in the set, and on record
    // where it lay, before that. The change record comes last: without it, what
    // is here is no set.
    int n = 0;
    const auto put = [&](const std::string& name, const std::string& text) {
        return static_cast<bool>(records.write(name, text));
    };
    for (const fs::path& source : movedSources) {
        const auto identity = identifyFile(source);
        const fs::path keptSource = keptSourceFile(staging, ++n);
        ok = ok && identity && (linkFile(source, keptSource) || copyFileDurably(source, keptSource));
        ok = ok && put(sourceRecordFile(staging, n).filename().string(),
                       sealRecord(kSourcePurpose, fileIdentityText(identityPath(source), *identity) + "\n", *key_));
    }
    std::string record(kHeader);
    record += std::string(changeKindWord(kind_)) + "\n" + std::to_string(static_cast<std::int64_t>(std::time(nullptr))) +
              "\n" + identityText(produced) + "\n" + identityText(*previous) + "\n";
    ok = ok && put(kChangeRecord, sealRecord(kChangePurpose, record, *key_));
    ok = ok && syncDirectory(staging.parent_path());
    if (!ok) {
        (void)clearAway(staging, key_);  // best effort: it names an archive that never comes
        return;
    }
    prepared_ = true;
}

void UndoKeeper::settle(bool replaced) {
    if (!replaced) {
        // The old archive stays, and with it the set of the change before.
        if (prepared_) (void)clearAway(stagingDir(archive_), key_);
        return;
    }
    const auto untrusted = distrusted(undoSetDir(archive_), key_);
    if (!prepared_) {
        // Outdated now, whether undo was wanted or the set could not be made; one
        // that stays is never offered, as it names the archive replaced.
        (void)removeUndoSets(archive_, key_);
    } else {
        kept_ = true;
        promote(archive_, key_);
    }
    if (untrusted && !distrusted(undoSetDir(archive_), key_)) {
        setAside_ = msg::undoSetSetAside(archive_.filename().string(), *untrusted);
    }
}

bool UndoKeeper::discard() {
    if (!kept_ || !removeUndoSets(archive_, key_)) return false;
    kept_ = false;
    return true;
}

SourceKeeping keepMergedSource(const fs::path& archive, const ArchiveIdentity& produced, const fs::path& source,
                               const FileIdentity& identity, const std::optional<StreamKey>& key) {
    // A set that no longer tells what it keeps can't take the source either.
    auto dropped = [&] { return removeUndoSets(archive, key) ? SourceKeeping::Dropped : SourceKeeping::Blocked; };
    const auto set = key ? setOf(archive, produced, key) : std::nullopt;
    if (!set) {
        const bool any = isThere(undoSetDir(archive)) || isThere(stagingDir(archive));
        return any ? dropped() : SourceKeeping::NoSet;
    }
    int next = 1;
    std::error_code ec;
    for (fs::directory_iterator it(set->dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (const auto n = sourceIndex(it->path().filename().string())) next = std::max(next, *n + 1);
    }
    const fs::path from = sourceRecordFile(set->dir, next);
    const fs::path kept = keptSourceFile(set->dir, next);
    // Where it lay is on record before it moves: a crash between leaves a record
    // without a file, which restores nothing, and the source where it was.
    const std::string record = sealRecord(kSourcePurpose, fileIdentityText(source, identity) + "\n", *key);
    if (ec || !RecordFolder(set->dir).write(from.filename().string(), record)) return dropped();
    if (!moveFileNoReplace(source, kept)) {
        // Still where it lay (a folder the user may not write to): it can't be
        // deleted either, so it stays with its messages, and the set still gives
        // back the archive before the merge. A record without its file restores nothing.
        if (isPlainFile(source)) {
            // (A second name made before the failure goes again.)
            if (isThere(kept) && !removeFile(kept)) return dropped();
            (void)removeFile(from);
            return SourceKeeping::Stays;
        }
        if (!isPlainFile(kept)) return dropped();
    }
    if (syncDirectory(set->dir) && syncDirectory(source.parent_path())) return SourceKeeping::Kept;
    // Moved, but not known to be durable: back where it lay, so that what follows
    // is the plain deletion. One that can't go back is in the set, which then stays.
    if (isPlainFile(kept) && !moveFileNoReplace(kept, source)) return SourceKeeping::Kept;
    return dropped();
}

bool removeUndoSets(const fs::path& archive, const std::optional<StreamKey>& key) {
    bool none = true;
    for (const fs::path& dir : {undoSetDir(archive), stagingDir(archive), retiredDir(archive)}) {
        if (!isThere(dir) || clearAway(dir, key)) continue;
        // Without its record a set is never offered, whatever else stays of it.
        if (!isThere(dir / kChangeRecord) || removeFile(dir / kChangeRecord)) continue;
        none = false;
    }
    return none;
}

std::optional<Text> settleUndoSets(const fs::path& archive, const std::optional<StreamKey>& key) {
    std::optional<Text> message;
    const auto current = identifyArchive(archive);
    if (auto set = readSet(undoSetDir(archive), key); set && set->undoing) {
        if (const auto finished = finishUndo(archive, *set)) message = finished;
    }
    if (isThere(stagingDir(archive))) {
        const auto staged = readSet(stagingDir(archive), key);
        if (staged && current && sameState(staged->produced, *current)) {
            promote(archive, key);
        } else {
            (void)clearAway(stagingDir(archive), key);
        }
    }
    if (isThere(retiredDir(archive))) (void)clearAway(retiredDir(archive), key);
    return message;
}

}  // namespace pakmeld::ops
