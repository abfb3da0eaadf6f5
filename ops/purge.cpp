#include "ops/purge.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/file_ops.h"
#include "base/io_fault.h"
#include "base/worker_threads.h"
#include "ops/archive.h"
#include "ops/cancellation.h"
#include "ops/destination_change.h"
#include "ops/leading_number.h"
#include "ops/message_age.h"
#include "ops/messages.h"
#include "ops/op_error.h"
#include "ops/packet_rules.h"
#include "ops/transfer_buffer.h"
#include "ops/undo_set.h"
#include "ops/work_areas.h"
#include "ops/work_copy.h"
#include "ops/work_copy_change.h"
#include "packet/codec.h"
#include "packet/record_io.h"
#include "rebuild/rebuild.h"

namespace pakmeld::ops {
namespace {

namespace fs = std::filesystem;
using base::deleteFiles;
using base::HiddenFiles;
using base::holdsAnyFile;
using base::listFiles;
using base::makeDirectory;
using base::nameIn;
using base::removeFile;
using base::reserveRoom;
using base::syncDirectory;
using packet::Byte;
using packet::FtiRecord;
using packet::MixRecord;

constexpr std::size_t kXtiSize = 2;
constexpr int kGaugeEvery = 15;  // messages of an area between two gauge steps
constexpr int kGaugeStep = 3;
// The directory of work3 where work2's old files wait until the new archive is in place.
constexpr const char* kPreviousDir = "previous";
// The kept texts deflated as they are written, in work3, for the rebuild to take.
constexpr const char* kDeflatedDat = ".deflated-dat";
// The purged .DAT starts a segment at least this often, so that the next purge,
// which takes out a few texts here and there, deflates little around each and copies
// the rest; each costs the compression a few hundred bytes.
constexpr std::uint64_t kPurgeSegment = std::uint64_t{1} << 20;
// An area's oldest texts come first, and the next purge takes out those: a segment
// starts at each area's texts, and after 64 KiB of them, 128 KiB and so on up to
// kPurgeSegment, so that what it deflates again there is at most about twice what it
// takes out. The segments one field holds, kMaxStreamSegments, are shared out.
constexpr std::uint64_t kAreaSteps = 5;  // the area's start, 64 KiB, ..., 512 KiB
constexpr std::uint64_t kFewestEvenSegments = 256;
// A .DAT being filled is read in blocks of this size: a read for each text took
// longer than the rest of the pass.
constexpr std::uint64_t kReadAhead = std::uint64_t{1} << 20;

// Kept texts that lie one after the other in the old .DAT and go out one after the
// other: the old stream's segments among them may be copied as they are.
struct KeptStretch {
    std::uint64_t at = 0;    // in the new .DAT
    std::uint64_t from = 0;  // in the old one
    std::uint64_t length = 0;
};

// The packet's members as work2 holds them (names as found, in their case).
struct Members {
    std::string mix, fti, dat;
    std::optional<std::string> xti;  // optional: a missing one reads as empty
};

void require(bool ok, const Text& failure) {
    if (!ok) throw OpError(failure);
}

// As require, the text made only when it is shown: the pass checks each step of every
// message, and making the texts took longer than the steps.
template <typename MakeText>
void requireThat(bool ok, const MakeText& failure) {
    if (!ok) throw OpError(failure());
}

Members requireMembers(const Session& s) {
    const std::string base = s.baseName();
    // The base name names files in work2 and work3: it must stay inside them.
    require(packet::isBareFileName(base + ".inf"), msg::kDestinationInvalid);
    // One listing for all: a directory that can't be read must not pass for a
    // packet without an .XTI.
    const auto names = listFiles(s.work2(), "*.*");
    require(names.has_value(), msg::readFailed(s.work2().filename().string()));
    // All four are looked for, in this order, before the check.
    const auto inf = nameIn(*names, base + ".inf");
    const auto mix = nameIn(*names, base + ".mix");
    const auto fti = nameIn(*names, base + ".fti");
    const auto dat = nameIn(*names, base + ".dat");
    require(inf && mix && fti && dat, msg::kDestinationInvalid);
    return Members{*mix, *fti, *dat, nameIn(*names, base + ".xti")};
}

// A work copy that breaks the rule book was changed since its validation: only a
// new one helps, and nothing is rewritten.
void requireSound(const Session& s) {
    const RuleReport report = checkPacketFiles(s.work2(), s.baseName());
    if (report.sound()) return;
    std::vector<std::string> details;
    for (const RuleBreach& b : report.refusals) details.push_back(b.line());
    throw OpError(msg::kReselectDestination, std::move(details));
}

// The sum of the .MIX counts, every record to the end of the file.
std::int64_t countMessages(const fs::path& work2, const std::string& mixName) {
    packet::RecordInputFile mix;
    require(mix.open(work2 / mixName), msg::readFailed(mixName));
    std::int64_t total = 0;
    while (!mix.failed() && !mix.atEnd()) total += packet::bytesToWord(packet::readMixRecord(mix).totmsgs);
    require(!mix.failed(), msg::readFailed(mixName));
    return total;
}

// The four rewritten files in work3.
struct Outputs {
    std::string base;
    packet::OutputFile mix, fti, xti;
    // Takes the kept texts when open; a pass with the deflate below writes no .DAT.
    packet::OutputFile dat;
    // Takes the .DAT's bytes, until it refuses them; null: none.
    rebuild::ConcurrentDeflate* datDeflate = nullptr;

    std::string name(const char* extension) const { return base + extension; }
};

struct Gauge {
    Host& host;
    int maximum;
    int value = 0;

    void step() {
        // The counts are the .MIX's own, so a damaged one may claim fewer messages
        // than the areas hold; the gauge never runs past its end.
        value = std::min(value + kGaugeStep, maximum);
        host.setGauge(value, maximum);
        host.yield();
        stopIfCancelled(host);
    }
};

// Reads the areas of work2's packet in sequence and writes the kept messages to
// `out` (nothing is written when it is null). Stops with OpError on a damaged
// packet or a failed read or write.
class RewritePass {
public:
    RewritePass(const fs::path& work2, const Members& members, std::chrono::year_month_day today, double days)
        : work2_(work2), members_(members), today_(today), days_(days) {}

    // A pass that writes nothing notes the kept stretches into `plan`, each long enough
    // to hold a segment.
    void planStretches(std::vector<KeptStretch>* plan) { plan_ = plan; }

    // A pass that writes tells the deflate of the .DAT where the stretches start,
    // and, with `areaSteps`, where an area's segments start.
    void copyStretches(std::vector<KeptStretch> plan, bool areaSteps) {
        stretches_ = std::move(plan);
        areaSteps_ = areaSteps;
    }

    // The areas the .MIX holds, as the last pass found them, and the bytes of the texts it kept.
    std::int64_t areas() const { return areas_; }
    std::uint64_t keptBytes() const { return static_cast<std::uint64_t>(datOffset_); }

    // The .DAT was left packed and `fill` unpacks it meanwhile: the texts are read
    // through it, each once it is in place, yielding while they are not yet.
    // `size`: the file's when whole, so that the texts that follow one another are
    // read from it in large blocks rather than each on its own.
    // `unread`: the stretches of the file the fill leaves unwritten (sorted), which no
    // block read ahead may reach into.
    void readTextsThrough(rebuild::PackedFill* fill, base::Yield yield, std::uint64_t size,
                          std::vector<std::pair<std::uint64_t, std::uint64_t>> unread = {}) {
        fill_ = fill;
        yield_ = std::move(yield);
        filledSize_ = size;
        unread_ = std::move(unread);
    }

    std::int64_t run(Outputs* out, Gauge* gauge) {
        out_ = out;
        gauge_ = gauge;
        openInputs();

        MixRecord mix{};
        const std::size_t mixRead = packet::readRecordBlock(mixIn_, mix);
        readFti();
        checkRead(mixIn_, members_.mix);
        // Less than one record: no area at all, rather than one made of zero bytes.
        if (mixRead < MixRecord::kSize) return 0;

        std::int64_t kept = 0;
        std::optional<packet::TextBytes<6>> previous;  // the empty text: differs from any area number
        while (!previous || mix.areanum != *previous) {
            mix.msghptr = offsetBytes(ftiOffset_, out ? out->name(".fti") : members_.fti);
            const std::int32_t messages = packet::bytesToWord(mix.totmsgs);
            std::int64_t areaKept = 0;
            ++areas_;
            areaStart_ = datOffset_;
            nextAreaStep_ = areaSteps_ ? 0 : kPurgeSegment;
            for (std::int32_t i = 1; i <= messages; ++i) {
                if (messageStep()) ++areaKept;
                if (gauge_ != nullptr && i % kGaugeEvery == 0) gauge_->step();
            }
            ftiOffset_ += areaKept * static_cast<std::int64_t>(FtiRecord::kSize);
            kept += areaKept;
            // Never more than the area's own count, which came from a 16-bit field.
            mix.totmsgs = *packet::wordToBytes(areaKept);
            if (out_ != nullptr) require(packet::writeMixRecord(out_->mix, mix), msg::writeFailed(out_->name(".mix")));
            previous = mix.areanum;
            packet::readRecordBlock(mixIn_, mix);
            checkRead(mixIn_, members_.mix);
        }
        if (plan_ != nullptr) dropShortStretch();
        return kept;
    }

private:
    void openInputs() {
        require(mixIn_.open(work2_ / members_.mix), msg::readFailed(members_.mix));
        require(ftiIn_.open(work2_ / members_.fti), msg::readFailed(members_.fti));
        if (fill_ == nullptr) require(datIn_.open(work2_ / members_.dat), msg::readFailed(members_.dat));
        // A missing .XTI is read as an empty one without creating it in work2.
        if (members_.xti) require(xtiIn_.open(work2_ / *members_.xti), msg::readFailed(*members_.xti));
    }

    static void checkRead(const packet::RawInputFile& in, const std::string& name) {
        requireThat(!in.failed(), [&] { return msg::readFailed(name); });
    }

    void readFti() {
        (void)packet::readRecordBlock(ftiIn_, fti_);  // the rule book made sure every one is whole
        checkRead(ftiIn_, members_.fti);
    }

    // Offsets go into 4-byte fields; a packet past their range cannot be written.
    static packet::LongBytes offsetBytes(std::int64_t offset, const std::string& file) {
        const auto bytes = packet::unsignedLongToBytes(offset);
        require(bytes.has_value(), msg::writeFailed(file));
        return *bytes;
    }

    // The .XTI entry of the current message; two zero bytes once the .XTI has none left.
    std::array<Byte, kXtiSize> nextXti() {
        std::array<Byte, kXtiSize> entry{};
        if (!members_.xti) return entry;
        if (xtiIn_.read(entry) != kXtiSize) entry = {};
        requireThat(!xtiIn_.failed(), [&] { return msg::readFailed(*members_.xti); });
        return entry;
    }

    // One message of the current area: true when it is kept.
    bool messageStep() {
        const bool keep = messageAge(fti_.date, today_) < days_;
        const auto xti = nextXti();  // a deleted message's entry is skipped with it
        if (keep) {
            // The rule book made sure the text lies inside the .DAT.
            const std::uint64_t from = packet::bytesToUnsignedLong(fti_.msgptr);
            const std::uint64_t length = packet::bytesToUnsignedLong(fti_.msglength);
            if (plan_ != nullptr) noteStretch(from, length);
            if (out_ != nullptr) {
                if (out_->datDeflate != nullptr) announceText();
                const auto pointer = packet::unsignedLongToBytes(datOffset_);
                requireThat(pointer.has_value(), [&] { return msg::writeFailed(out_->name(".dat")); });
                fti_.msgptr = *pointer;
                requireThat(packet::writeFtiRecord(out_->fti, fti_), [&] { return msg::writeFailed(out_->name(".fti")); });
                requireThat(out_->xti.write(xti), [&] { return msg::writeFailed(out_->name(".xti")); });
                copyText(from, length);
            }
            datOffset_ += static_cast<std::int64_t>(length);
        }
        readFti();
        return keep;
    }

    // The text goes through the run's one buffer, in pieces no larger than it; the
    // bytes that copied old segments stand for, where the fill gives their CRC, are
    // neither read nor written.
    void copyText(std::uint64_t from, std::uint64_t length) {
        // Nothing takes them: nothing is deleted, or the deflate stopped.
        if (!out_->dat.isOpen() && out_->datDeflate == nullptr) return;
        if (fill_ == nullptr) requireThat(datIn_.seek(from), [&] { return msg::readFailed(members_.dat); });
        auto at = static_cast<std::uint64_t>(datOffset_);  // in the new .DAT
        while (length > 0) {
            std::uint64_t most = TransferBuffer::kSize;
            if (out_->datDeflate != nullptr) {
                if (const auto copy = out_->datDeflate->copyAhead(); copy && copy->first <= at) {
                    // The deflate takes their CRC from the fill: waited for here, yielding, as
                    // the deflate would hold up the pass where it cannot yield. A CRC that
                    // never comes fails the deflate, and with it the purge.
                    if (at == copy->first && fill_ != nullptr) {
                        (void)fill_->crcOf(from, from + (copy->second - copy->first), yield_);
                    }
                    const std::uint64_t skipped = std::min(length, copy->second - at);
                    // The fill writes none of them: a deflate that stopped leaves the purge to fail.
                    requireThat(out_->datDeflate->skip(skipped), [&] { return msg::writeFailed(out_->name(".dat")); });
                    from += skipped;
                    at += skipped;
                    length -= skipped;
                    continue;
                } else if (copy) {
                    most = std::min(most, copy->first - at);
                }
            }
            const auto piece = buffer_.span().first(std::min<std::uint64_t>(length, most));
            const std::size_t got = fill_ != nullptr ? readFilled(from, piece) : datIn_.read(piece);
            checkRead(datIn_, members_.dat);
            // The size was checked; a shorter read means the file shrank meanwhile.
            requireThat(got == piece.size(), [&] { return msg::textBeyondData(members_.dat); });
            from += got;
            at += got;
            if (out_->dat.isOpen()) {
                requireThat(out_->dat.write(piece), [&] { return msg::writeFailed(out_->name(".dat")); });
            }
            // A deflate that stopped leaves the texts to a pass that writes them out.
            if (out_->datDeflate != nullptr && !out_->datDeflate->write(piece)) out_->datDeflate = nullptr;
            length -= got;
        }
    }

    // Where the next text starts: an area's step, a stretch of old segments, or neither.
    void announceText() {
        const auto at = static_cast<std::uint64_t>(datOffset_);
        if (nextAreaStep_ < kPurgeSegment && at - static_cast<std::uint64_t>(areaStart_) >= nextAreaStep_) {
            out_->datDeflate->segmentStart();
            while (nextAreaStep_ < kPurgeSegment && at - static_cast<std::uint64_t>(areaStart_) >= nextAreaStep_) {
                nextAreaStep_ = nextAreaStep_ == 0 ? rebuild::kMinStreamSegment : 2 * nextAreaStep_;
            }
        }
        if (nextStretch_ < stretches_.size() && stretches_[nextStretch_].at == at) {
            out_->datDeflate->sameAsOld(stretches_[nextStretch_].from, stretches_[nextStretch_].length);
            ++nextStretch_;
        }
    }

    void noteStretch(std::uint64_t from, std::uint64_t length) {
        const auto at = static_cast<std::uint64_t>(datOffset_);
        if (!plan_->empty()) {
            KeptStretch& last = plan_->back();
            if (last.at + last.length == at && last.from + last.length == from) {
                last.length += length;
                return;
            }
        }
        dropShortStretch();
        plan_->push_back({.at = at, .from = from, .length = length});
    }

    // A stretch shorter than the shortest segment holds none.
    void dropShortStretch() {
        if (!plan_->empty() && plan_->back().length < rebuild::kMinStreamSegment) plan_->pop_back();
    }

    std::size_t readFilled(std::uint64_t at, std::span<Byte> piece) {
        const auto failed = [&] { return msg::readFailed(members_.dat); };
        if (at < aheadFrom_ || at - aheadFrom_ + piece.size() > ahead_.size()) {
            std::uint64_t rest = filledSize_ > at ? filledSize_ - at : 0;
            const auto gap = std::upper_bound(unread_.begin(), unread_.end(), at,
                                              [](std::uint64_t a, const auto& range) { return a < range.second; });
            if (gap != unread_.end() && gap->first > at) rest = std::min(rest, gap->first - at);
            const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kReadAhead, rest));
            if (length < piece.size()) {
                requireThat(fill_->read(at, piece, yield_), failed);
                return piece.size();
            }
            ahead_.resize(length);
            aheadFrom_ = at;
            requireThat(fill_->read(at, ahead_, yield_), failed);
        }
        std::copy_n(ahead_.begin() + static_cast<std::ptrdiff_t>(at - aheadFrom_), piece.size(), piece.begin());
        return piece.size();
    }

    fs::path work2_;
    Members members_;
    std::chrono::year_month_day today_;
    double days_;
    Outputs* out_ = nullptr;
    Gauge* gauge_ = nullptr;
    rebuild::PackedFill* fill_ = nullptr;
    base::Yield yield_;
    std::uint64_t filledSize_ = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> unread_;
    std::vector<Byte> ahead_;  // the filled file's bytes from aheadFrom_ on
    std::uint64_t aheadFrom_ = 0;
    std::vector<KeptStretch>* plan_ = nullptr;
    std::vector<KeptStretch> stretches_;
    std::size_t nextStretch_ = 0;
    bool areaSteps_ = false;
    std::int64_t areas_ = 0;
    std::int64_t areaStart_ = 0;        // where the current area's texts start in the new .DAT
    std::uint64_t nextAreaStep_ = 0;    // from there, where its next segment may start

    packet::RawInputFile mixIn_, ftiIn_, datIn_;
    packet::RecordInputFile xtiIn_;
    FtiRecord fti_{};
    std::int64_t ftiOffset_ = 0;
    std::int64_t datOffset_ = 0;
    TransferBuffer buffer_;
};

void openIndexOutputs(Outputs& out, const fs::path& work3, const std::vector<std::string>& outputs) {
    require(out.mix.open(work3 / outputs[0]), msg::writeFailed(outputs[0]));
    require(out.fti.open(work3 / outputs[1]), msg::writeFailed(outputs[1]));
    require(out.xti.open(work3 / outputs[2]), msg::writeFailed(outputs[2]));
}

// Flushed to the disk: these replace work2's files, which nothing else holds.
void closeIndexOutputs(Outputs& out, const std::vector<std::string>& outputs, Host& h, bool yielding = true) {
    const auto flushed = [&](packet::OutputFile& file) {
        return yielding ? base::whileYielding(yieldOf(&h), [&] { return file.syncAndClose(); }) : file.syncAndClose();
    };
    require(flushed(out.mix), msg::writeFailed(outputs[0]));
    require(flushed(out.fti), msg::writeFailed(outputs[1]));
    require(flushed(out.xti), msg::writeFailed(outputs[2]));
}

// The purged .DAT as validation leaves one of ours: the size of its texts and none
// of them. The result is its packed record, of `copy`, its deflate data, which the
// rebuild takes for the member and a later fill inflates from it; it is on record
// only once work2's record is written after the rebuild, so that the file's zeros
// never pass for texts.
rebuild::ScanRecord leaveDatPacked(const fs::path& work3, const std::string& name, const rebuild::DeflatedCopy& copy,
                                   Host& h) {
    packet::OutputFile dat;
    require(dat.open(work3 / name), msg::writeFailed(name));
    require(dat.syncAndClose(), msg::writeFailed(name));
    // Through the fault seam, as every file operation: the sweeps make this one fail too.
    const fs::path file = work3 / name;
    const bool sized = !base::injectedFault(base::IoOp::Write) &&
                       ::truncate(file.c_str(), static_cast<off_t>(copy.summary.uncompressedSize)) == 0;
    base::recordIo(base::IoChange::Write, file);
    require(sized, msg::writeFailed(name));
    require(base::whileYielding(yieldOf(&h), [&] { return base::syncFile(work3 / name); }), msg::writeFailed(name));
    return rebuild::writtenStreamRecord(copy.summary, copy.compressedCrc);
}

// Puts the rewritten files of work3 in place of work2's index and text files:
// every one of them goes aside, whatever its base name, as the rebuilt packet
// holds only the new four.
void replaceFiles(WorkCopyChange& change, const fs::path& work2, const fs::path& work3,
                  const std::vector<std::string>& outputs) {
    const fs::path previous = work3 / kPreviousDir;
    require(makeDirectory(previous), msg::writeFailed(previous.filename().string()));
    // Left over from a run that broke off: its files are not this run's to restore.
    (void)deleteFiles(previous, "*.*", HiddenFiles::Include);
    for (const char* pattern : {"*.dat", "*.mix", "*.fti", "*.xti"}) {
        const auto names = listFiles(work2, pattern);
        require(names.has_value(), msg::readFailed(work2.filename().string()));
        for (const std::string& name : *names) require(change.moveAside(name), msg::renameFailed(name));
    }
    for (const std::string& name : outputs) require(change.moveIn(work3 / name, name), msg::renameFailed(name));
    require(syncDirectory(work2), msg::writeFailed(work2.filename().string()));
}

// N as the messages show it: the shortest plain decimal, 30 as "30", 2.5 as "2.5".
std::string plainNumber(double value) {
    std::array<char, 64> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    return std::string(text.data(), result.ptr);
}

// A purge from the first check to the report; the caller clears the work areas
// and leaves busy mode on every path. What its unpack, fill and rebuild did is
// added to `statistics` as they end, so that a purge that stops keeps them too.
void runPurge(Session& s, Host& h, const Clock& clock, double days, DestinationChange* held,
              base::RebuildStatistics& statistics) {
    require(s.destName.value != "*", msg::kNoDestination);
    std::optional<DestinationChange> own;
    if (held == nullptr) {
        own.emplace(DestinationChangeRequest{
            .archive = s.destArchive(), .shownName = s.destName.value, .host = &h, .wait = {}, .key = s.streamKey});
    }
    DestinationChange& change = held != nullptr ? *held : *own;
    change.requireHeld();
    // A run that broke off left work2 half-changed, or work2 is not the packet of
    // the archive as it now is (another was chosen, or it was changed, moved or
    // replaced since): only a new validation helps.
    const WorkCopyCheck check = change.checkWorkCopy(s.work2());
    require(check.trusted(), msg::kReselectDestination);

    h.setBusyPointer(true);
    // Passed over as the checks below show what it gave: an archive without an
    // .XTI, or one that can't be read, leaves work2's own .XTI in use, and the
    // archive is rebuilt from work2 whatever it held.
    UnpackOptions xtiOptions;
    xtiOptions.streams = check.streams;
    const UnpackResult xti = unpackPacket(s.destArchive(), s.work2(), "*.xti", &h, ScanRecords::Keep, xtiOptions);
    statistics += xti.statistics;
    rebuild::MemberStreams streams = streamsOf(xti.streams);
    h.yield();
    stopIfCancelled(h);
    require(holdsAnyFile(s.work2()), msg::kReselectDestination);
    const Members members = requireMembers(s);
    requireSound(s);
    require(makeDirectory(s.work3()), msg::writeFailed(s.work3().filename().string()));

    const std::int64_t total = countMessages(s.work2(), members.mix);
    // Where the old .DAT is one of ours in segments, the kept stretches of texts
    // that hold whole segments of it are found first, from the index alone.
    std::optional<rebuild::OldSegments> oldDat;
    std::vector<KeptStretch> stretches;
    std::int64_t planned = 0;
    std::int64_t areas = 0;
    std::uint64_t keptBytes = 0;
    // A large index takes longer than the window may go without repainting.
    (void)base::whileYielding(yieldOf(&h), [&] {
        if (s.streamKey) {
            oldDat = rebuild::oldSegmentsOfMember(s.destArchive(), members.dat, *s.streamKey);
            ++statistics.archiveOpens;  // to read its field
        }
        RewritePass planning(s.work2(), members, clock.today(), days);
        planning.planStretches(&stretches);
        planned = planning.run(nullptr, nullptr);
        areas = planning.areas();
        keptBytes = planning.keptBytes();
        return true;
    });
    const std::uint64_t stretchesEnd = stretches.empty() ? 0 : stretches.back().at + stretches.back().length;
    const int gaugeMax = static_cast<int>(std::min<std::int64_t>(std::llround(total / 5.0), INT_MAX));
    h.startGauge(gaugeMax);
    h.setStatus(msg::kPurging);

    Outputs out;
    out.base = s.baseName();
    const std::vector<std::string> outputs{out.name(".mix"), out.name(".fti"), out.name(".xti"),
                                           out.name(".dat")};
    const fs::path work3 = s.work3();
    openIndexOutputs(out, work3, outputs);
    // The kept texts are compressed on every core as the pass goes, which the rebuild
    // would otherwise do after, from a file: none is written; the old segments that lie
    // wholly in a kept stretch are copied instead, once found to be those texts.
    // Texts read through the fill are checked whole against the old member before
    // the copy is used, so that its copied segments need no inflate of their own.
    // Nothing to delete leaves the archive as it is: nothing needs writing or deflating.
    const bool deleting = planned != total;
    // A small .DAT is written out, for libzip to compress with the rest.
    const bool deflating = deleting && keptBytes >= rebuild::kLargeMemberFrom;
    const rebuild::ScanRecord* const packedDat =
        rebuild::findStream(streams, members.dat, rebuild::MemberStream::Kind::Packed);
    // A .DAT that validation left in the archive is unpacked while the pass runs, which
    // reads each text once it is there; the old segments that the kept stretches hold
    // whole are inflated for their CRC alone, as they are copied and their bytes never read.
    std::optional<rebuild::PackedFill> fill;
    std::uint64_t filledSize = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> unread;
    // Nothing to delete needs none of them: the .DAT stays packed, as it was.
    if (packedDat && deleting) {
        filledSize = packedDat->summary.uncompressedSize;
        if (oldDat && deflating) {
            for (const KeptStretch& stretch : stretches) {
                if (const auto run = rebuild::wholeSegmentsIn(*oldDat, stretch.from, stretch.length)) {
                    unread.emplace_back(run->from.uncompressedOffset, run->to.uncompressedOffset);
                }
            }
        }
        // Validation found it no room: the room is taken now, not found short halfway;
        // where segments stay unwritten, only what is written takes any.
        if (unread.empty()) require(reserveRoom(s.work2() / members.dat), msg::writeFailed(members.dat));
        fill.emplace(s.destArchive(), s.work2(), members.dat, s.streamKey ? &*s.streamKey : nullptr, *packedDat,
                     unread);
        if (oldDat && deflating) {
            oldDat->bytesCheckedWhole = true;
            oldDat->crcOfBytes = [&fill](std::uint64_t from, std::uint64_t to) { return fill->crcOf(from, to, {}); };
        }
    }
    auto datDeflate = rebuild::ConcurrentDeflate::ofWrites(outputs[3], work3 / kDeflatedDat, std::move(oldDat));
    // In segments, so that the next unpack of the purged packet runs on every core.
    const std::uint64_t areaSegments = static_cast<std::uint64_t>(areas) * kAreaSteps;
    const bool areaSteps = areaSegments + kFewestEvenSegments <= rebuild::kMaxStreamSegments;
    const std::uint64_t evenSegments = areaSteps ? rebuild::kMaxStreamSegments - areaSegments : rebuild::kMaxStreamSegments;
    datDeflate.segmentEvery(std::max(kPurgeSegment, stretchesEnd / evenSegments));
    if (deflating) out.datDeflate = &datDeflate;
    if (deleting && !deflating) require(out.dat.open(work3 / outputs[3]), msg::writeFailed(outputs[3]));
    Gauge gauge{h, gaugeMax};
    RewritePass pass(s.work2(), members, clock.today(), days);
    pass.copyStretches(std::move(stretches), areaSteps);
    std::sort(unread.begin(), unread.end());
    if (fill) pass.readTextsThrough(&*fill, yieldOf(&h), filledSize, std::move(unread));
    const std::int64_t kept = pass.run(&out, &gauge);
    // Only a .DAT unpacked whole and as the archive holds it gave the texts.
    if (fill) {
        const bool filled = fill->finish(yieldOf(&h));
        statistics.archiveOpens += fill->archiveOpens();
        require(filled, msg::readFailed(members.dat));
    }
    closeIndexOutputs(out, outputs, h);
    if (out.dat.isOpen()) {
        require(base::whileYielding(yieldOf(&h), [&] { return out.dat.syncAndClose(); }), msg::writeFailed(outputs[3]));
    }
    std::vector<rebuild::DeflatedCopy> deflated;
    std::optional<rebuild::DeflatedCopy> datCopy;
    std::optional<rebuild::ScanRecord> datLeftPacked;
    (void)base::whileYielding(yieldOf(&h), [&] {
        if (!deleting) return true;
        if (deflating) datCopy = datDeflate.finish();
        if (datCopy) statistics.archiveOpens += datCopy->archiveOpens;
        return true;
    });
    if (deleting && datCopy) {
        datLeftPacked = leaveDatPacked(work3, outputs[3], *datCopy, h);
        deflated.push_back(std::move(*datCopy));
    } else if (deflating) {
        // The deflate stopped (no thread, no memory, a failed write): the texts are
        // written out once more, for the rebuild to compress, unless the fill left
        // some of the old ones out.
        require(!fill || !fill->leftUnwritten(), msg::writeFailed(outputs[3]));
        (void)base::whileYielding(yieldOf(&h), [&] {
            Outputs again;
            again.base = out.base;
            openIndexOutputs(again, work3, outputs);
            require(again.dat.open(work3 / outputs[3]), msg::writeFailed(outputs[3]));
            RewritePass(s.work2(), members, clock.today(), days).run(&again, nullptr);
            closeIndexOutputs(again, outputs, h, false);
            require(again.dat.syncAndClose(), msg::writeFailed(outputs[3]));
            return true;
        });
    }
    h.setGauge(gaugeMax, gaugeMax);
    stopIfCancelled(h);

    // Nothing to delete: the archive stays as it is, and with it the undo set of the
    // change that made it, which a rebuild would replace by one that gives back the same.
    if (kept == total) {
        (void)base::whileYielding(yieldOf(&h), [&] {
            for (const rebuild::DeflatedCopy& copy : deflated) (void)removeFile(copy.path);
            return true;
        });
        h.setBusyPointer(false);
        h.inform(msg::purgeDone(kept, 0));
        h.setStatus(msg::kReady);
        return;
    }

    h.setStatus(msg::kWritingDestination);
    h.yield();
    // The old archive is not deleted first: the rebuild replaces it in one step.
    h.yield();
    stopIfCancelled(h);

    WorkCopyChange work2(s.work2(), work3 / kPreviousDir);
    require(work2.begin(), msg::writeFailed(kWorkCopyRecord));
    // The archive it replaces is kept for an undo, through the same rename.
    change.keepUndo(ChangeKind::Purge, s.keepUndo);
    std::optional<ArchiveIdentity> installed;
    try {
        replaceFiles(work2, s.work2(), work3, outputs);
        // The new .DAT is left packed, of its deflate data, or holds its texts; the old
        // one's record goes with it.
        rebuild::dropStream(streams, members.dat, rebuild::MemberStream::Kind::Packed);
        if (datLeftPacked) {
            rebuild::keepStream(streams, outputs[3], rebuild::MemberStream::Kind::Packed, *datLeftPacked);
        }
        // The last moment a cancel leaves the packet as it was.
        bool cancelled = false;
        const BeforeReplace beforeReplace = [&](const ArchiveIdentity& a) {
            if (h.cancelRequested()) {
                cancelled = true;
                return false;
            }
            return change.readyToReplace(a);
        };
        const RepackResult repacked = repackPacket({.lock = change.lock(),
                                                    .archivePath = s.destArchive(),
                                                    .dir = s.work2(),
                                                    .host = &h,
                                                    .beforeReplace = beforeReplace,
                                                    .key = s.streamKey,
                                                    .deflated = deflated,
                                                    .streams = shareStreams(streams)});
        statistics += repacked.statistics;
        change.settle(repacked.replaced);
        // Hundreds of MB for a large packet: removed while yielding, not with work3.
        (void)base::whileYielding(yieldOf(&h), [&] {
            for (const rebuild::DeflatedCopy& copy : deflated) (void)removeFile(copy.path);
            return true;
        });
        // Once the new archive is in place work2 must match it: a flush that
        // failed after the rename does not undo it.
        if (cancelled && !repacked.replaced) throw Cancelled();
        require(!repacked.busy, msg::destinationBusy(s.destName.value));
        require(!repacked.swapped, msg::archiveSwapped(s.destName.value));
        require(repacked.replaced, msg::purgeRebuildFailed(s.destName.value));
        // The new files stay; the old ones are dropped.
        work2.commit(yieldOf(&h));
        installed = repacked.installed;
        streams = streamsOf(repacked.streams);
    } catch (const OpError&) {
        // The archive is as it was. Unless work2 could not be put back, the marker
        // goes too; if it stays, the next operation asks for the destination again.
        (void)work2.rollBack();
        change.abort();
        throw;
    }
    h.yield();
    // work2 is the purged archive's packet; without that on record its marker
    // stays, and the next operation asks for the destination again.
    (void)change.commit(
        {.installed = installed, .workCopy = s.work2(), .streams = shareStreams(std::move(streams)), .host = &h});
    clearWorkAreas(s);
    h.setBusyPointer(false);
    h.inform(msg::purgeDone(kept, total - kept));
    h.setStatus(msg::kReady);
}

}  // namespace

PurgeOutcome purgePacketDays(Session& s, Host& h, const Clock& clock, double days, DestinationChange* held) {
    h.setStatus(msg::kUnpackingAndChecking);
    BusyMode busy(h);
    clearWorkAreas(s);
    PurgeOutcome outcome;
    try {
        runPurge(s, h, clock, days, held, outcome.statistics);
        outcome.done = true;
    } catch (const OpError& e) {
        h.setBusyPointer(false);
        for (const std::string& detail : e.details()) h.explain(detail);
        h.inform(e.message());
        if (dynamic_cast<const Cancelled*>(&e)) h.setStatus(msg::kCancelled);
    }
    clearWorkAreas(s);
    return outcome;
}

void purgePacket(Session& s, Host& h, const Clock& clock) {
    const auto reply = h.askText(msg::kPurgePrompt, "30");
    const double days = reply ? leadingNumber(*reply) : 0.0;
    // 0 covers Cancel, an empty reply and one without a number: no message. A
    // negative number of days is taken the same way: every message is at least
    // that old, so it would empty the packet after one Yes.
    if (days > 0.0 && h.confirm(Question::Purge, msg::purgeConfirm(plainNumber(days)))) {
        // The window learns the outcome from what the host was shown.
        (void)purgePacketDays(s, h, clock, days);
        return;
    }
    clearWorkAreas(s);
}

PurgeCount countPurge(const Session& s, const Clock& clock, double days) {
    require(s.destName.value != "*", msg::kNoDestination);
    require(checkWorkCopyOf(s.work2(), s.destArchive()).trusted(), msg::kReselectDestination);
    require(holdsAnyFile(s.work2()), msg::kReselectDestination);
    const Members members = requireMembers(s);
    requireSound(s);
    PurgeCount count;
    count.total = countMessages(s.work2(), members.mix);
    count.kept = RewritePass(s.work2(), members, clock.today(), days).run(nullptr, nullptr);
    return count;
}

}  // namespace pakmeld::ops
