// The steps of the record merge: area records, message count, index merge, text
// append, new-files list, and the install through the work-copy change.
#include "base/file_ops.h"
#include "ops/record_merge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <optional>
#include <vector>

#include "base/read_release.h"
#include "base/unique_fd.h"
#include "base/worker_threads.h"
#include "ops/area_number.h"
#include "ops/cancellation.h"
#include "ops/messages.h"
#include "ops/op_error.h"
#include "ops/reader_files.h"
#include "ops/work_areas.h"
#include "ops/work_copy.h"
#include "ops/work_copy_change.h"
#include "packet/codec.h"
#include "packet/record_io.h"
#include "rebuild/rebuild.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::deleteFiles;
using base::fileSize;
using base::findMember;
using base::HiddenFiles;
using base::listFiles;
using base::makeDirectory;
using base::nameIn;
using base::removeDirectory;
using base::sameNameIgnoringCase;
using base::wildcardMatch;
using packet::AreaRecord;
using packet::Byte;
using packet::FtiRecord;
using packet::InfHeader;
using packet::MixRecord;
using packet::OutputFile;
using packet::RawInputFile;

namespace {

constexpr const char* kNewFilesName = "newfiles.bw";
constexpr std::string_view kSeparator =
    "================= PAKMELD: END OF FILES IN CURRENT PACKET ======================";
constexpr std::int64_t kMessagesPerGaugeStep = 15;
constexpr int kHeadersPerBlock = 20 * kMessagesPerGaugeStep;
constexpr int kGaugeStep = 3;
constexpr std::array<const char*, 4> kIndexPatterns{"*.mix", "*.inf", "*.fti", "*.xti"};

// The files of one call. The two subdirectories of work3 hold the reader files
// until they are installed and the old files of work2 until the new ones are in
// place; their names have no dot, so no member file can bear them.
struct MergePaths {
    fs::path work1, work2, work3, readers, previous;
    std::string base;

    fs::path output(const char* extension) const { return work3 / (base + extension); }
};

std::string shown(const fs::path& path) { return path.string(); }

[[noreturn]] void failRead(const fs::path& path) { throw OpError(msg::readFailed(shown(path))); }
[[noreturn]] void failWrite(const fs::path& path) { throw OpError(msg::writeFailed(shown(path))); }

// A required member of `dir`, found without regard to case; the plain name when it
// is missing, so that opening it fails with that name.
fs::path requiredMember(const fs::path& dir, const std::string& name) {
    return dir / findMember(dir, name).value_or(name);
}

// An optional member of `dir`; nullopt when it is missing, a failure when the
// directory can't be read (a list that can't be read is not an empty one).
std::optional<fs::path> optionalMember(const fs::path& dir, const std::string& name) {
    // One listing: a second one could succeed where the first failed, and a failed
    // read would pass for a missing member.
    const auto names = listFiles(dir, "*", HiddenFiles::Include);
    if (!names) failRead(dir);
    const auto found = nameIn(*names, name);
    if (!found) return std::nullopt;
    return dir / *found;
}

void openInput(RawInputFile& in, const fs::path& path) {
    if (!in.open(path)) failRead(path);
}

void openOutput(OutputFile& out, const fs::path& path) {
    if (!out.open(path)) failWrite(path);
}

void checkRead(const RawInputFile& in, const fs::path& path) {
    if (in.failed()) failRead(path);
}

void closeOutput(OutputFile& out, const fs::path& path) {
    if (!out.close()) failWrite(path);
}

void put(OutputFile& out, std::span<const Byte> bytes, const fs::path& path) {
    if (!out.write(bytes)) failWrite(path);
}

void put(OutputFile& out, std::string_view text, const fs::path& path) {
    put(out, std::span(reinterpret_cast<const Byte*>(text.data()), text.size()), path);
}

std::string areaText(const AreaNumber& number) {
    std::string text(number.begin(), std::find(number.begin(), number.end(), Byte{0}));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// ---- Two-way merge by area number ----

// One file of the merge: the record in hand and the area number last taken from it.
template <class R>
class MergeSide {
public:
    explicit MergeSide(RawInputFile& in) : in_(in) { held_ = packet::readRecordBlock(in_, current_) > 0; }

    const R& current() const { return current_; }
    const AreaNumber& number() const { return current_.areanum; }
    // A read at the end leaves the record as it was, so its number equals the mark;
    // a record that repeats the number before it ends the file the same way.
    bool exhausted() const { return !held_ || (mark_ && sameAreaNumber(current_.areanum, *mark_)); }
    void take() {
        mark_ = current_.areanum;
        (void)packet::readRecordBlock(in_, current_);  // the end shows through exhausted(); failures through failed()
    }

private:
    RawInputFile& in_;
    R current_{};
    std::optional<AreaNumber> mark_;
    bool held_ = false;
};

enum class Take { Destination, Same, Source };

template <class R>
std::optional<Take> nextTake(const MergeSide<R>& src, const MergeSide<R>& dst) {
    const bool srcOpen = !src.exhausted();
    const bool dstOpen = !dst.exhausted();
    if (!srcOpen && !dstOpen) return std::nullopt;
    if (dstOpen && (!srcOpen || areaNumberValue(src.number()) > areaNumberValue(dst.number()))) {
        return Take::Destination;
    }
    if (dstOpen && sameAreaNumber(src.number(), dst.number())) return Take::Same;
    if (srcOpen && (!dstOpen || areaNumberValue(src.number()) < areaNumberValue(dst.number()))) {
        return Take::Source;
    }
    // Equal values under different texts (1 and 01): two areas, the destination's
    // first. Taking one record here is what keeps the merge from running forever.
    return Take::Destination;
}

// Calls onTake for each step, then reads past what the step took.
template <class R, class OnTake>
void mergeByAreaNumber(MergeSide<R>& src, MergeSide<R>& dst, OnTake onTake) {
    while (const auto take = nextTake(src, dst)) {
        onTake(*take);
        if (*take != Take::Source) dst.take();
        if (*take != Take::Destination) src.take();
    }
}

// ---- Steps ----

std::vector<std::string> protectedNames(const std::string& base) {
    return {base + ".inf", base + ".mix", base + ".fti", base + ".dat", base + ".xti", kNewFilesName};
}

// The reader files a header names, for a message.
std::string readerFileList(const InfHeader& header) {
    std::string list;
    for (const auto& entry : header.readerfiles) {
        if (entry[0] == 0) continue;
        if (!list.empty()) list += ", ";
        list.append(entry.begin(), std::find(entry.begin(), entry.end(), Byte{0}));
    }
    return list;
}

void mergeAreaRecords(const MergePaths& p) {
    const fs::path srcPath = requiredMember(p.work1, p.base + ".inf");
    const fs::path dstPath = requiredMember(p.work2, p.base + ".inf");
    const fs::path outPath = p.output(".inf");
    RawInputFile src, dst;
    OutputFile out;
    openInput(src, srcPath);
    openInput(dst, dstPath);
    openOutput(out, outPath);

    InfHeader srcHeader, dstHeader;
    // A short header is taken as read, like every other count and length here.
    (void)packet::readRecordBlock(src, srcHeader);
    (void)packet::readRecordBlock(dst, dstHeader);  // read only to pass over it
    // The reader files wait in work3 with the other new files: work2 changes only
    // once everything is written.
    const auto header = writeInfHeaderWithReaderFiles(out, srcHeader, p.work1, p.readers, protectedNames(p.base));
    if (!header.written) failWrite(outPath);
    if (!header.copied) throw OpError(msg::copyFailed(readerFileList(srcHeader)));

    MergeSide<AreaRecord> s(src), d(dst);
    mergeByAreaNumber(s, d, [&](Take take) {
        // A shared area keeps the source's record.
        const AreaRecord& record = take == Take::Destination ? d.current() : s.current();
        if (!packet::writeAreaRecord(out, record)) failWrite(outPath);
    });
    checkRead(src, srcPath);
    checkRead(dst, dstPath);
    closeOutput(out, outPath);
}

// The messages one .MIX claims. The rule book made sure before the call that they
// are exactly the records of its .FTI.
std::int64_t countMixMessages(const fs::path& dir, const std::string& base) {
    const fs::path mixPath = requiredMember(dir, base + ".mix");
    RawInputFile in;
    openInput(in, mixPath);
    MergeSide<MixRecord> side(in);
    std::int64_t count = 0;
    while (!side.exhausted()) {
        count += packet::bytesToWord(side.current().totmsgs);
        side.take();
    }
    checkRead(in, mixPath);
    return count;
}

std::int64_t countPacketMessages(const MergePaths& p) {
    const std::int64_t source = countMixMessages(p.work1, p.base);
    const std::int64_t destination = countMixMessages(p.work2, p.base);
    return source + destination;
}

class MergeGauge {
public:
    MergeGauge(Host& host, std::int64_t total) : host_(host), maximum_(nearestFifth(total)) {
        host_.startGauge(maximum_);
    }
    void step() {
        value_ = std::min(value_ + kGaugeStep, maximum_);
        host_.setGauge(value_, maximum_);
        host_.yield();
        stopIfCancelled(host_);
    }
    // Lets the window repaint during a long copy, without moving the gauge.
    void pause() {
        host_.yield();
        stopIfCancelled(host_);
    }
    void fill() {
        value_ = maximum_;
        host_.setGauge(value_, maximum_);
        host_.yield();
    }

private:
    // A fifth of a whole number never ends in .5, so rounding half up is exact.
    static int nearestFifth(std::int64_t total) {
        return static_cast<int>(std::min<std::int64_t>((total * 2 + 5) / 10, INT_MAX));
    }
    Host& host_;
    int value_ = 0;
    int maximum_;
};

// One side of the index merge: its .MIX walked by area, its .FTI and .XTI read in step.
struct IndexSide {
    fs::path mixPath, ftiPath;
    std::optional<fs::path> xtiPath;
    RawInputFile mix, fti, xti;
    std::int64_t xtiLeft = 0;  // bytes of .XTI not yet copied
    FtiRecord header{};

    IndexSide(const fs::path& dir, const std::string& base)
        : mixPath(requiredMember(dir, base + ".mix")),
          ftiPath(requiredMember(dir, base + ".fti")),
          xtiPath(optionalMember(dir, base + ".xti")) {
        openInput(mix, mixPath);
        openInput(fti, ftiPath);
        // A missing .XTI counts as an empty one.
        if (xtiPath) {
            openInput(xti, *xtiPath);
            xtiLeft = static_cast<std::int64_t>(xti.size());
        }
    }
    void checkReads() const {
        checkRead(mix, mixPath);
        checkRead(fti, ftiPath);
        if (xtiPath) checkRead(xti, *xtiPath);
    }
};

class IndexMerge {
public:
    // `ftiDeflate` (may be null) takes the .FTI's bytes too, until it refuses them.
    IndexMerge(const MergePaths& p, std::int64_t textBase, MergeGauge& gauge, rebuild::ConcurrentDeflate* ftiDeflate)
        : src_(p.work1, p.base),
          dst_(p.work2, p.base),
          mixPath_(p.output(".mix")),
          ftiPath_(p.output(".fti")),
          xtiPath_(p.output(".xti")),
          datName_(shown(p.work2 / (p.base + ".dat"))),
          textBase_(textBase),
          gauge_(gauge),
          ftiDeflate_(ftiDeflate) {
        openOutput(mix_, mixPath_);
        openOutput(fti_, ftiPath_);
        openOutput(xti_, xtiPath_);
        if (ftiDeflate != nullptr) {
            fti_.mirrorTo([ftiDeflate](std::span<const Byte> bytes) { return ftiDeflate->write(bytes); });
        }
    }

    void run() {
        MergeSide<MixRecord> s(src_.mix), d(dst_.mix);
        (void)packet::readRecordBlock(src_.fti, src_.header);  // the rule book made sure both are whole
        (void)packet::readRecordBlock(dst_.fti, dst_.header);
        mergeByAreaNumber(s, d, [&](Take take) { writeArea(take, s.current(), d.current()); });
        src_.checkReads();
        dst_.checkReads();
        closeOutput(mix_, mixPath_);
        closeOutput(fti_, ftiPath_);
        closeOutput(xti_, xtiPath_);
    }

private:
    void writeArea(Take take, const MixRecord& srcMix, const MixRecord& dstMix) {
        const int nS = packet::bytesToWord(srcMix.totmsgs);
        const int nD = packet::bytesToWord(dstMix.totmsgs);
        MixRecord out = take == Take::Destination ? dstMix : srcMix;
        out.msghptr = areaStart();
        if (take == Take::Same) {
            const auto total = packet::wordToBytes(std::int64_t{nS} + nD);
            const auto personal =
                packet::wordToBytes(std::int64_t{packet::bytesToWord(srcMix.numpers)} + packet::bytesToWord(dstMix.numpers));
            if (!total || !personal) throw OpError(msg::totalTooLarge(areaText(srcMix.areanum)));
            out.totmsgs = *total;
            out.numpers = *personal;
        }
        // Each area's headers may begin a segment of the deflated .FTI, so that the
        // next merge, which adds headers at areas' starts, copies the rest as it is.
        if (ftiDeflate_ != nullptr) ftiDeflate_->segmentStart();
        // A shared area lists the source's messages first.
        if (take != Take::Destination) writeHeaders(src_, nS, true);
        if (take != Take::Source) {
            // The destination's headers go out as they are in its .FTI.
            const std::int64_t length = std::int64_t{nD} * FtiRecord::kSize;
            if (ftiDeflate_ != nullptr) {
                ftiDeflate_->sameAsOld(static_cast<std::uint64_t>(dstOffset_), static_cast<std::uint64_t>(length));
            }
            copyHeaders(dst_, nD);
            dstOffset_ += length;
        }
        if (!packet::writeMixRecord(mix_, out)) failWrite(mixPath_);
    }

    packet::LongBytes areaStart() const {
        const auto start = packet::unsignedLongToBytes(ftiOffset_);
        if (!start) throw OpError(msg::packetTooLarge(shown(ftiPath_)));
        return *start;
    }

    // The next `count` headers of one side, each with its .XTI entry. The source's
    // whole .DAT follows the destination's, so each of its texts moves by the
    // destination's length, wherever in its own .DAT it lay.
    void writeHeaders(IndexSide& side, int count, bool rebase) {
        for (int n = 1; n <= count; ++n) {
            if (rebase) {
                const auto pointer =
                    packet::unsignedLongToBytes(textBase_ + std::int64_t{packet::bytesToUnsignedLong(side.header.msgptr)});
                if (!pointer) throw OpError(msg::packetTooLarge(datName_));
                side.header.msgptr = *pointer;
            }
            if (!packet::writeFtiRecord(fti_, side.header)) failWrite(ftiPath_);
            writeXtiEntry(side);
            (void)packet::readRecordBlock(side.fti, side.header);  // the rule book made sure it is there
            if (n % kMessagesPerGaugeStep == 0) gauge_.step();
        }
        ftiOffset_ += std::int64_t{count} * FtiRecord::kSize;
    }

    // The next `count` headers of the destination, which go out as they are: in
    // blocks of some tens of KB rather than one by one, each with its .XTI entries,
    // the gauge stepping for each kMessagesPerGaugeStep of them. Copied so, a large
    // .FTI costs a few calls per block instead of a few per gauge step.
    void copyHeaders(IndexSide& side, int count) {
        std::vector<Byte> block(static_cast<std::size_t>(kHeadersPerBlock) * FtiRecord::kSize);
        for (int n = 1; n <= count;) {
            const int last = std::min<int>(count, (n + kHeadersPerBlock - 1) / kHeadersPerBlock * kHeadersPerBlock);
            // The first is the header read ahead, the rest go as they lie in the file.
            if (!packet::writeFtiRecord(fti_, side.header)) failWrite(ftiPath_);
            const auto rest = std::span(block).first(static_cast<std::size_t>(last - n) * FtiRecord::kSize);
            if (side.fti.read(rest) != rest.size()) failRead(side.ftiPath);
            put(fti_, rest, ftiPath_);
            writeXtiEntries(side, last - n + 1);
            (void)packet::readRecordBlock(side.fti, side.header);  // the rule book made sure it is there
            for (int steps = last / kMessagesPerGaugeStep - (n - 1) / kMessagesPerGaugeStep; steps > 0; --steps) {
                gauge_.step();
            }
            n = last + 1;
        }
        ftiOffset_ += std::int64_t{count} * FtiRecord::kSize;
    }

    // As writeXtiEntry for each of `count` headers (at most kHeadersPerBlock).
    void writeXtiEntries(IndexSide& side, int count) {
        std::array<Byte, 2 * kHeadersPerBlock> entries{};
        const std::int64_t left = std::max<std::int64_t>(side.xtiLeft, 0);
        const auto present = static_cast<std::size_t>(std::min<std::int64_t>(2 * std::int64_t{count}, left));
        // A failed read shows in checkReads().
        if (present > 0) (void)side.xti.read(std::span(entries).first(present));
        side.xtiLeft -= 2 * std::min<std::int64_t>(count, (left + 1) / 2);
        put(xti_, std::span(entries).first(2 * static_cast<std::size_t>(count)), xtiPath_);
    }

    void writeXtiEntry(IndexSide& side) {
        std::array<Byte, 2> entry{};  // two zero bytes stand for a missing entry
        if (side.xtiLeft > 0) {
            // A last odd byte keeps a zero after it; a failed read shows in checkReads().
            (void)side.xti.read(entry);
            side.xtiLeft -= 2;
        }
        put(xti_, entry, xtiPath_);
    }

    IndexSide src_, dst_;
    fs::path mixPath_, ftiPath_, xtiPath_;
    std::string datName_;
    OutputFile mix_, fti_, xti_;
    std::int64_t ftiOffset_ = 0;
    std::int64_t dstOffset_ = 0;  // where the destination's next header lies in its .FTI
    std::int64_t textBase_;  // the destination .DAT's length before the append
    MergeGauge& gauge_;
    rebuild::ConcurrentDeflate* ftiDeflate_;
};

// The size of the merged .FTI: both sides' headers; 0 when either can't be read.
std::uint64_t mergedIndexSize(const MergePaths& p) {
    const auto source = fileSize(requiredMember(p.work1, p.base + ".fti"));
    const auto destination = fileSize(requiredMember(p.work2, p.base + ".fti"));
    return source && destination ? *source + *destination : 0;
}

// The destination archive's .FTI as a source of segments to copy rather than
// deflate, when it is one of ours that work2's .FTI holds exactly.
std::optional<rebuild::OldSegments> oldIndexSegments(const Session& s, const MergePaths& p) {
    if (!s.streamKey || s.workPath.value.empty()) return std::nullopt;
    const fs::path fti = requiredMember(p.work2, p.base + ".fti");
    return rebuild::oldSegmentsOf(s.destArchive(), fti.filename().string(), *s.streamKey, fti);
}

// A source's texts go on the end of the destination's .DAT in pieces of at most
// one transfer buffer, `pause` called about every 2 MB: a large source's texts take
// longer than the window may go without repainting. The copy in work1 is read once
// and emptied afterwards anyway: what was copied gives its room back as the copy
// goes on, so the texts never take their room twice.
void appendTexts(const fs::path& srcPath, const fs::path& dstPath, TransferBuffer& buf,
                 const std::function<void()>& pause) {
    RawInputFile src;
    openInput(src, srcPath);
    base::ReleaseBehindRead copied(srcPath);
    OutputFile out;
    if (!out.openAppend(dstPath)) failWrite(dstPath);
    const auto block = buf.span();
    constexpr int kPiecesBetweenYields = 32;
    // About every half MB, so that the copy never holds much more than its room.
    constexpr int kPiecesBetweenReleases = 8;
    int pieces = 0;
    for (std::uint64_t left = src.size(); left > 0;) {
        const auto piece = block.first(static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size())));
        if (src.read(piece) != piece.size()) failRead(srcPath);
        put(out, piece, dstPath);
        left -= piece.size();
        ++pieces;
        if (pieces % kPiecesBetweenReleases == 0) copied.upTo(src.size() - left);
        if (pieces % kPiecesBetweenYields == 0) pause();
    }
    closeOutput(out, dstPath);
}

void appendMessageTexts(const MergePaths& p, const fs::path& dstPath, TransferBuffer& buf, MergeGauge& gauge) {
    appendTexts(requiredMember(p.work1, p.base + ".dat"), dstPath, buf, [&] { gauge.pause(); });
    gauge.fill();
}

// Copies the lines of a list, each ended by CR LF. A line ends at a CR (a LF right
// after it is dropped); a last line without an end still counts.
void copyLines(const fs::path& inPath, OutputFile& out, const fs::path& outPath) {
    RawInputFile in;
    openInput(in, inPath);
    std::array<Byte, 8192> chunk{};
    std::vector<Byte> lines;
    lines.reserve(2 * chunk.size());
    bool afterCr = false;
    bool lineOpen = false;
    for (std::size_t got; (got = in.read(chunk)) > 0;) {
        lines.clear();
        for (std::size_t i = 0; i < got; ++i) {
            const Byte b = chunk[i];
            if (afterCr && b == '\n') {
                afterCr = false;
                continue;
            }
            afterCr = b == '\r';
            lineOpen = !afterCr;
            lines.push_back(b);
            if (afterCr) lines.push_back('\n');
        }
        put(out, lines, outPath);
    }
    checkRead(in, inPath);
    if (lineOpen) put(out, std::string_view("\r\n"), outPath);
}

// False when neither packet has a list: then none is written.
bool mergeNewFilesLists(const MergePaths& p) {
    const auto srcList = optionalMember(p.work1, kNewFilesName);
    const auto dstList = optionalMember(p.work2, kNewFilesName);
    // A missing list counts as an empty one.
    if (!srcList && !dstList) return false;
    const fs::path outPath = p.work3 / kNewFilesName;
    OutputFile out;
    openOutput(out, outPath);
    if (srcList) copyLines(*srcList, out, outPath);
    put(out, std::string_view("\r\n\r\n\r\n"), outPath);
    put(out, kSeparator, outPath);
    put(out, std::string_view("\r\n\r\n\r\n\r\n"), outPath);
    if (dstList) copyLines(*dstList, out, outPath);
    closeOutput(out, outPath);
    return true;
}

bool isIndexName(std::string_view name) {
    return std::any_of(kIndexPatterns.begin(), kIndexPatterns.end(),
                       [&](const char* pattern) { return wildcardMatch(pattern, name); });
}

// Moves the new files into work2, each replacing the old file of its name, and
// every old index file aside. All of them were written completely before; a move
// that fails leaves the rest to the change's roll-back.
void installMergedFiles(const MergePaths& p, bool newFilesList, WorkCopyChange& change) {
    struct Move {
        fs::path from;
        std::string name;  // in work2
    };
    std::vector<Move> incoming;
    for (const char* extension : {".mix", ".inf", ".fti", ".xti"}) {
        incoming.push_back({p.output(extension), p.base + extension});
    }
    if (newFilesList) incoming.push_back({p.work3 / kNewFilesName, kNewFilesName});
    // Hidden reader files would never reach the archive, so they stay behind.
    const auto staged = listFiles(p.readers, "*");
    if (!staged) failRead(p.readers);
    for (const std::string& name : *staged) {
        // The index files of work2 were deleted after the reader files had been
        // copied, so a reader file named like one never survived a merge.
        if (!isIndexName(name)) incoming.push_back({p.readers / name, name});
    }

    const auto present = listFiles(p.work2, "*", HiddenFiles::Include);
    if (!present) failRead(p.work2);
    std::vector<std::string> outgoing;
    for (const std::string& name : *present) {
        const bool replaced = std::any_of(incoming.begin(), incoming.end(),
                                          [&](const Move& m) { return sameNameIgnoringCase(m.name, name); });
        const bool hidden = name.front() == '.';
        if (replaced || (!hidden && isIndexName(name))) outgoing.push_back(name);
    }

    for (const std::string& name : outgoing) {
        if (!change.moveAside(name)) throw OpError(msg::renameFailed(shown(p.work2 / name)));
    }
    for (const Move& m : incoming) {
        if (!change.moveIn(m.from, m.name)) throw OpError(msg::renameFailed(shown(m.from)));
    }
}

// Makes work3's two subdirectories and empties them (a crash may have left files
// there). The reader files' one goes again on every way out; the other is the
// work-copy change's, which removes it when it ends.
class ScratchDirs {
public:
    explicit ScratchDirs(const MergePaths& p) : readers_(p.readers) {
        if (!makeDirectory(p.work3)) failWrite(p.work3);
        for (const fs::path& dir : {p.readers, p.previous}) {
            if (!makeDirectory(dir) || !deleteFiles(dir, "*", HiddenFiles::Include)) failWrite(dir);
        }
    }
    ScratchDirs(const ScratchDirs&) = delete;
    ScratchDirs& operator=(const ScratchDirs&) = delete;
    ~ScratchDirs() { remove(); }

    void remove() {
        // Passed over as in clearWorkAreas: what stays is emptied by the next merge.
        (void)deleteFiles(readers_, "*", HiddenFiles::Include);
        (void)removeDirectory(readers_);
    }

private:
    fs::path readers_;
};

}  // namespace

std::int64_t mergePacketFiles(const Session& s, Host& h, const std::string& baseName, TransferBuffer& buf,
                              MergeDeflates* deflates) {
    const MergePaths p{s.work1(), s.work2(), s.work3(), s.work3() / "readers", s.work3() / "previous", baseName};
    ScratchDirs scratch(p);
    // work2 is not touched before begin(); from there on, all of it is undone
    // unless all of it completes.
    WorkCopyChange change(p.work2, p.previous);

    mergeAreaRecords(p);
    const std::int64_t total = countPacketMessages(p);
    MergeGauge gauge(h, total);
    h.setStatus(msg::kMerging);

    const fs::path dstDat = requiredMember(p.work2, p.base + ".dat");
    const auto datLength = fileSize(dstDat);
    if (!datLength) failRead(dstDat);
    std::optional<rebuild::ConcurrentDeflate> ftiDeflating;
    std::optional<rebuild::ConcurrentDeflate> textsDeflating;
    if (deflates != nullptr) {
        deflates->copies.clear();
        // A smaller one is left to libzip, which would never take the data.
        if (mergedIndexSize(p) >= rebuild::kLargeMemberFrom) {
            ftiDeflating = rebuild::ConcurrentDeflate::ofWrites(p.base + ".fti", deflates->indexPath,
                                                                oldIndexSegments(s, p));
        }
        if (*datLength >= rebuild::kLargeMemberFrom) {
            textsDeflating = rebuild::ConcurrentDeflate::ofAppend(
                p.work2, dstDat.filename().string(), requiredMember(p.work1, p.base + ".dat"), deflates->textsPath,
                streamsOf(deflates->streams));
        }
    }
    IndexMerge(p, static_cast<std::int64_t>(*datLength), gauge, ftiDeflating ? &*ftiDeflating : nullptr).run();
    if (textsDeflating) {
        // Done before the texts are appended, which gives their room back as it goes.
        (void)base::whileYielding(yieldOf(&h), [&] {
            if (auto copy = textsDeflating->finish()) deflates->copies.push_back(std::move(*copy));
            return true;
        });
    }

    // work2 changes from here on.
    if (!change.begin()) failWrite(p.work2 / kWorkCopyRecord);
    change.appendingTo(dstDat, *datLength);
    appendMessageTexts(p, dstDat, buf, gauge);
    const bool newFilesList = mergeNewFilesLists(p);
    if (ftiDeflating) {
        // It went on concurrently with the steps since; one that stopped only leaves the rebuild
        // to compress the file.
        (void)base::whileYielding(yieldOf(&h), [&] {
            if (auto copy = ftiDeflating->finish()) deflates->copies.push_back(std::move(*copy));
            return true;
        });
    }
    installMergedFiles(p, newFilesList, change);

    // The reader files left behind go first, then the old files of work2. The
    // marker stays: the archive does not hold the merged packet yet.
    scratch.remove();
    change.commit();
    clearWorkAreas(s);
    return total;
}

}  // namespace pakmeld::ops
