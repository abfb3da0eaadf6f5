#include "ops/work_copy_change.h"

#include <system_error>
#include <utility>

#include "base/file_ops.h"
#include "ops/work_copy.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::deleteFiles;
using base::HiddenFiles;
using base::removeDirectory;
using base::renameFile;
using base::syncDirectory;

WorkCopyChange::WorkCopyChange(fs::path work2, fs::path previous)
    : work2_(std::move(work2)), previous_(std::move(previous)) {}

WorkCopyChange::~WorkCopyChange() {
    // Left without a commit (a failure, or an exception no one expected): put back
    // what can be. What can't leaves the mark, which is the safe way round.
    if (!ended_) (void)rollBack();
}

bool WorkCopyChange::begin() {
    const WorkCopyRecord record = readWorkCopy(work2_);
    // Marked by an earlier change of this run, which owns the mark; or no whole
    // record, which no run trusts either.
    if (record.unfinished) return true;
    if (!writeWorkCopy(work2_, {.origin = record.origin, .unfinished = true, .streams = record.streams})) {
        // Nothing was changed yet. A write that failed once renamed into place
        // leaves no record, which no run trusts: the old one back keeps work2 as
        // trusted as it was.
        if (readWorkCopy(work2_).unfinished) (void)writeWorkCopy(work2_, record);
        return false;
    }
    before_ = record;
    placedMarker_ = true;
    return true;
}

void WorkCopyChange::appendingTo(const fs::path& dat, std::uintmax_t formerLength) {
    dat_ = dat;
    datLength_ = formerLength;
}

bool WorkCopyChange::moveAside(const std::string& name) { return move(work2_ / name, previous_ / name); }

bool WorkCopyChange::moveIn(const fs::path& from, const std::string& name) { return move(from, work2_ / name); }

bool WorkCopyChange::move(const fs::path& from, const fs::path& to) {
    if (!renameFile(from, to)) return false;
    moves_.push_back({from, to});
    return true;
}

void WorkCopyChange::commit(const base::Yield& yield) {
    ended_ = true;
    // Only the old copies stay behind if this fails, and the next change empties
    // the directory before it uses it.
    (void)base::whileYielding(yield, [&] {
        (void)deleteFiles(previous_, "*.*", HiddenFiles::Include);
        return removeDirectory(previous_);
    });
}

bool WorkCopyChange::rollBack() {
    ended_ = true;
    bool whole = true;
    for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
        if (!renameFile(it->to, it->from)) whole = false;
    }
    // Emptied by now, unless a file could not go back: then it stays there.
    (void)removeDirectory(previous_);
    if (!moves_.empty() && !syncDirectory(work2_)) whole = false;
    moves_.clear();
    if (dat_) {
        std::error_code ec;
        fs::resize_file(*dat_, datLength_, ec);
        if (ec) whole = false;
    }
    // A mark left behind only asks for the destination again.
    if (whole && placedMarker_) (void)writeWorkCopy(work2_, before_);
    return whole;
}

}  // namespace pakmeld::ops
