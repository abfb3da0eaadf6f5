/*
 * Checks an unpacked packet's files against the rules and sorts each breach into refusals or
 * warnings. The counts in the .MIX are added up and compared with the records in the .FTI, and the
 * .XTI's length is measured against those same records. Most breaches don't stop the checks, so
 * one report can hold several; a missing required member does, as the later checks need its name.
 * A file that can't be listed, sized or read is no breach: it throws OpError, and the report
 * gathered so far is lost with it.
 */
#include "ops/packet_rules.h"

#include <map>
#include <optional>
#include <vector>

#include "base/ascii_case.h"
#include "base/file_ops.h"
#include "ops/leading_number.h"
#include "ops/messages.h"
#include "ops/op_error.h"
#include "packet/codec.h"
#include "packet/record_io.h"

namespace pakmeld::ops {

namespace fs = std::filesystem;
using base::fileSize;
using base::HiddenFiles;
using base::listFiles;
using base::nameIn;
using packet::AreaRecord;
using packet::FtiRecord;
using packet::InfHeader;
using packet::MixRecord;
using packet::RawInputFile;

namespace {

// Bytes that the .XTI holds for each .FTI record: 10 messages need 20 bytes.
constexpr std::uint64_t kXtiEntry = 2;

// An area number as a person reads it: up to its first NUL, trailing blanks dropped.
std::string areaText(const packet::TextBytes<6>& number) {
    std::string s(number.begin(), number.end());
    // With no NUL, find gives npos and substr keeps the whole field, so a number that fills all
    // its bytes is read in full.
    s = s.substr(0, s.find('\0'));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// `index` counts from 1: callers that read records raise their counter before they use it, and
// checkAscending adds 1 to its position.
std::string recordAt(const std::string& file, std::uint64_t index) {
    return file + " record " + std::to_string(index);
}

// The first breach of a rule that many records can break, with how many more did.
class FirstOf {
public:
    explicit FirstOf(std::string rule) : rule_(std::move(rule)) {}
    void add(std::string where, std::string detail) {
        // The count goes up on each call, but only the first call's place and detail are kept, so
        // a file with thousands of bad records costs one entry in the report.
        if (count_++ == 0) first_ = RuleBreach{rule_, std::move(where), std::move(detail)};
    }
    void into(std::vector<RuleBreach>& list) const {
        if (!first_) return;
        RuleBreach b = *first_;
        // The breach shown is itself counted, hence the minus 1: three calls to add give "(and 2
        // more records)".
        if (count_ > 1) b.detail += " (and " + std::to_string(count_ - 1) + " more records)";
        list.push_back(std::move(b));
    }

private:
    std::string rule_;
    std::optional<RuleBreach> first_;
    std::uint64_t count_ = 0;
};

// Opens `dir`/`name` for reading; a file that can't be read is the system's failure.
void openFor(RawInputFile& in, const fs::path& dir, const std::string& name) {
    if (!in.open(dir / name)) throw OpError(msg::readFailed(name));
}

// Needed after each read loop: a short read ends the loop both at the end of the file and on an
// error. Without this check a failed read would pass for a shorter file, and its counts would be
// taken as true.
void readDone(const RawInputFile& in, const std::string& name) {
    if (in.failed()) throw OpError(msg::readFailed(name));
}

// The names as findMembers got them from the directory listing. `xti` stays empty when the packet
// has none, which breaks no rule.
struct Members {
    std::string inf, mix, fti, dat;
    std::optional<std::string> xti;
};

// The required members, and no two files of one name; nullopt when one is missing.
std::optional<Members> findMembers(const fs::path& dir, const std::string& base, RuleReport& report) {
    const auto names = listFiles(dir, "*", HiddenFiles::Include);
    if (!names) throw OpError(msg::readFailed(dir.string()));
    std::map<std::string, std::string> seen;
    for (const std::string& name : *names) {
        // try_emplace leaves an entry that is already there, so each later name is reported
        // against the first one. "A.DAT" and then "a.dat" share the key "a.dat", and the second is
        // refused.
        const auto [earlier, fresh] = seen.try_emplace(base::lowerAscii(name), name);
        if (!fresh) {
            report.refusals.push_back({"shared-name", name, "the same name as " + earlier->second});
        }
    }
    Members m;
    bool all = true;
    // The loop goes on after a missing member, so that the report names each one that is missing
    // and not just the first.
    for (auto [field, extension] : {std::pair{&m.inf, ".inf"}, {&m.mix, ".mix"}, {&m.fti, ".fti"}, {&m.dat, ".dat"}}) {
        const auto found = nameIn(*names, base + extension);
        if (found) {
            *field = *found;
        } else {
            report.refusals.push_back({"missing-member", base + extension, "a required member is missing"});
            all = false;
        }
    }
    if (!all) return std::nullopt;
    m.xti = nameIn(*names, base + ".xti");
    return m;
}

std::uint64_t sizeOf(const fs::path& dir, const std::string& name) {
    const auto size = fileSize(dir / name);
    if (!size) throw OpError(msg::readFailed(name));
    return *size;
}

// Compares neighbours only, and equal numbers pass. For 1, 5, 3, 4 there is one warning, at record
// 3 ("3" after "5"); the 4 is measured against the 3 and passes.
void checkAscending(const std::vector<std::string>& numbers, const std::string& file, RuleReport& report) {
    for (std::size_t i = 1; i < numbers.size(); ++i) {
        if (leadingNumber(numbers[i]) < leadingNumber(numbers[i - 1])) {
            report.warnings.push_back({"areas-not-ascending", recordAt(file, i + 1),
                                       "area \"" + numbers[i] + "\" after \"" + numbers[i - 1] + "\""});
        }
    }
}

// The .INF is carried as it is read: its faults are only warned of.
void checkInf(const fs::path& dir, const std::string& inf, RuleReport& report) {
    const std::uint64_t size = sizeOf(dir, inf);
    // The first test guards the second: the sizes are unsigned, so a file shorter than the header
    // would wrap round in the subtraction. A file of 1400 bytes leaves 170 after the header, which
    // is not a multiple of 80, and is warned of.
    if (size < InfHeader::kSize || (size - InfHeader::kSize) % AreaRecord::kSize != 0) {
        report.warnings.push_back({"inf-partial-record", inf, std::to_string(size) + " bytes, not 1230 + 80 x areas"});
    }
    RawInputFile in;
    openFor(in, dir, inf);
    std::vector<std::string> numbers;
    if (in.seek(InfHeader::kSize)) {
        // Ends at the first read that gives less than a whole record, so a partial record at the
        // end adds no area number.
        for (AreaRecord a; packet::readRecordBlock(in, a) == AreaRecord::kSize;) numbers.push_back(areaText(a.areanum));
    }
    readDone(in, inf);
    checkAscending(numbers, inf, report);
}

// The .MIX's records; returns the sum of their counts.
std::uint64_t checkMix(const fs::path& dir, const std::string& mix, RuleReport& report) {
    const std::uint64_t size = sizeOf(dir, mix);
    // Reading goes on after this refusal; the loop below takes the whole records and leaves the
    // partial tail out of the sum.
    if (size % MixRecord::kSize != 0) {
        report.refusals.push_back(
            {"mix-partial-record", mix, std::to_string(size) + " bytes, not a whole number of 14-byte records"});
    }
    RawInputFile in;
    openFor(in, dir, mix);
    FirstOf repeated("mix-area-repeated");
    FirstOf pointer("mix-msghptr");
    std::vector<std::string> numbers;
    // The raw bytes of the number, not its text: two records whose numbers read alike but are
    // padded differently don't count as a repeat. Empty until the first record is read, which has
    // none before it.
    std::optional<packet::TextBytes<6>> previous;
    std::uint64_t counted = 0;
    std::uint64_t index = 0;
    for (MixRecord m; packet::readRecordBlock(in, m) == MixRecord::kSize;) {
        ++index;
        const std::string number = areaText(m.areanum);
        // Reading stops at a record like the one before it, so the records after it
        // would be lost without a word.
        if (previous && *previous == m.areanum) {
            repeated.add(recordAt(mix, index), "area \"" + number + "\" repeats the record before it");
        }
        previous = m.areanum;
        numbers.push_back(number);
        // The pointer should be the .FTI offset of the area's first message, that is 186 bytes for
        // each message of the areas before it. With areas of 3 and 2 messages the pointers are 0
        // and 558. This is why `counted` grows only after the comparison.
        const std::uint64_t start = packet::bytesToUnsignedLong(m.msghptr);
        if (start != counted * FtiRecord::kSize) {
            pointer.add(recordAt(mix, index), "msghptr " + std::to_string(start) + ", expected " +
                                                  std::to_string(counted * FtiRecord::kSize));
        }
        counted += static_cast<std::uint64_t>(packet::bytesToWord(m.totmsgs));
    }
    readDone(in, mix);
    repeated.into(report.refusals);
    pointer.into(report.warnings);
    checkAscending(numbers, mix, report);
    return counted;
}

// Every text inside the .DAT; returns the number of whole records.
std::uint64_t checkFti(const fs::path& dir, const Members& m, RuleReport& report) {
    const std::uint64_t size = sizeOf(dir, m.fti);
    if (size % FtiRecord::kSize != 0) {
        report.refusals.push_back(
            {"fti-partial-record", m.fti, std::to_string(size) + " bytes, not a whole number of 186-byte records"});
    }
    // Taken once, before the loop: each text is measured against the .DAT's size alone, and the
    // .DAT itself is not opened.
    const std::uint64_t datSize = sizeOf(dir, m.dat);
    RawInputFile in;
    openFor(in, dir, m.fti);
    FirstOf beyond("text-beyond-dat");
    std::uint64_t index = 0;
    // Read many at a time: a large packet holds hundreds of thousands.
    std::vector<FtiRecord> block(4096);
    // A block that comes back full may have more after it; a short one ends the loop. A file of
    // exactly 4096 records takes a second read, which gives 0.
    for (std::size_t got = block.size(); got == block.size();) {
        got = packet::readRecordBlocks(in, block);
        for (std::size_t i = 0; i < got; ++i) {
            const FtiRecord& f = block[i];
            ++index;
            const std::uint64_t from = packet::bytesToUnsignedLong(f.msgptr);
            const std::uint64_t length = packet::bytesToUnsignedLong(f.msglength);
            // A text that ends exactly at the end of the .DAT passes: offset 100 with length 50
            // fits a .DAT of 150 bytes and is refused for one of 149.
            if (from + length > datSize) {
                beyond.add(recordAt(m.fti, index), "text at " + std::to_string(from) + "+" +
                                                       std::to_string(length) + " lies beyond the end of " + m.dat +
                                                       " (" + std::to_string(datSize) + " bytes)");
            }
        }
    }
    readDone(in, m.fti);
    beyond.into(report.refusals);
    return index;
}

}  // namespace

// Reports what the unpack itself noted, which the files in the folder no longer show: a dropped
// member is a refusal, a replaced one a warning. A name clash gets the same rule name that
// findMembers gives to one found on disk.
void checkArchiveMembers(const UnpackResult& unpacked, RuleReport& report) {
    for (const DroppedMember& d : unpacked.dropped) {
        const char* rule = d.reason == DropReason::SharedName ? "shared-name" : "member-not-carried";
        report.refusals.push_back({rule, msg::shownMemberName(d.name), msg::dropReason(d.reason).en});
    }
    // The later member's file is the one unpacked, and the rebuilt archive holds it alone.
    for (const ReplacedMember& r : unpacked.replaced) {
        report.warnings.push_back({"member-replaced", msg::shownMemberName(r.name),
                                   "replaced by the later member " + msg::shownMemberName(r.by)});
    }
}

RuleReport checkPacketFiles(const fs::path& dir, const std::string& base) {
    RuleReport report;
    const auto members = findMembers(dir, base, report);
    if (!members) return report;
    checkInf(dir, members->inf, report);
    const std::uint64_t claimed = checkMix(dir, members->mix, report);
    const std::uint64_t held = checkFti(dir, *members, report);
    // Fewer claimed would drop messages in silence, more would repeat the last one.
    if (claimed != held) {
        // Counts of 3 and 2 claim 5 messages; an .FTI of 6 records then gives
        // "mix-count-too-small", one of 4 "mix-count-too-large".
        report.refusals.push_back({claimed < held ? "mix-count-too-small" : "mix-count-too-large", members->mix,
                                   "the counts add up to " + std::to_string(claimed) + " messages, " + members->fti +
                                       " holds " + std::to_string(held)});
    }
    if (members->xti) {
        const std::uint64_t xtiSize = sizeOf(dir, *members->xti);
        // Measured against the records the .FTI holds, not the .MIX's sum, so a wrong count in the
        // .MIX doesn't bring a second complaint here.
        if (xtiSize != held * kXtiEntry) {
            report.warnings.push_back({"xti-length", *members->xti,
                                       std::to_string(xtiSize) + " bytes, expected 2 x " + std::to_string(held)});
        }
    }
    return report;
}

RuleReport checkUnpackedPacket(const UnpackResult& unpacked, const fs::path& dir, const std::string& base) {
    RuleReport report;
    checkArchiveMembers(unpacked, report);
    // checkPacketFiles makes a report of its own, which is appended here, so the archive's
    // findings stand before those of the files in both lists.
    RuleReport files = checkPacketFiles(dir, base);
    report.refusals.insert(report.refusals.end(), files.refusals.begin(), files.refusals.end());
    report.warnings.insert(report.warnings.end(), files.warnings.begin(), files.warnings.end());
    return report;
}

}  // namespace pakmeld::ops
