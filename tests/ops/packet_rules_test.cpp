// The rule book over a packet's files in a directory, as the work areas hold them.
#include "ops/packet_rules.h"

#include <gtest/gtest.h>

#include <functional>

#include "ops/op_error.h"
#include "packet/codec.h"
#include "tests/support/op_bench.h"

namespace pakmeld::ops {
namespace {

using namespace pakmeld::testing;
using Files = std::map<std::string, std::string>;

// Five messages with one-byte texts, three in area 1 and two in area 2. The cases below count on
// these sizes: a .DAT of 5 bytes, an .XTI of 10 and a second .MIX record whose headers start at 3
// x 186 = 558.
PacketDesc twoAreas() {
    return packetOf({area("1", "A1", messages("a", 3)), area("2", "A2", messages("b", 2))});
}

// Overwrites the four msgptr bytes, 170 into the header, in place. The record counts from 0 and
// has to exist in the string; the value is written as unsigned so that 2^31 and more can be set.
void setMsgptr(std::string& fti, std::size_t record, std::int64_t value) {
    const auto bytes = *packet::unsignedLongToBytes(value);
    for (std::size_t i = 0; i < 4; ++i) fti[record * packet::FtiRecord::kSize + 170 + i] = static_cast<char>(bytes[i]);
}

TEST(PacketRulesTest, EachRuleNamesItsFileAndRecord) {
    struct Case {
        const char* name;
        std::function<void(Files&)> change;
        std::vector<std::string> refusals;  // lines, in order
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {.name = "a sound packet", .change = [](Files&) {}, .refusals = {}, .warnings = {}},
        {.name = "no message at all",
         .change = [](Files& f) { f["duskmoor.mix"] = f["duskmoor.fti"] = f["duskmoor.dat"] = f["duskmoor.xti"] = ""; },
         .refusals = {},
         .warnings = {}},
        {.name = "two files whose names differ only in case",
         .change = [](Files& f) { f["DUSKMOOR.DAT"] = f["duskmoor.dat"]; },
         .refusals = {"duskmoor.dat: shared-name: the same name as DUSKMOOR.DAT"},
         .warnings = {}},
        {.name = "a missing member",
         .change = [](Files& f) { f.erase("duskmoor.fti"); },
         .refusals = {"duskmoor.fti: missing-member: a required member is missing"},
         .warnings = {}},
        {.name = "every text beyond the .DAT counts once, with how many more",
         .change =
             [](Files& f) {
                 // Records 1, 3 and 4 from 0 are the 2nd, 4th and 5th headers. The refusal names
                 // the first of them, counting from 1, and adds the other two as a number.
                 for (std::size_t r : {1, 3, 4}) setMsgptr(f["duskmoor.fti"], r, 0x80000000LL);
             },
         .refusals = {"duskmoor.fti record 2: text-beyond-dat: text at 2147483648+1 lies beyond the end of "
                      "duskmoor.dat (5 bytes) (and 2 more records)"},
         .warnings = {}},
        {.name = "counts that leave headers out",
         .change = [](Files& f) { f["duskmoor.mix"][14 + 6] = 1; },
         .refusals = {"duskmoor.mix: mix-count-too-small: the counts add up to 4 messages, duskmoor.fti holds 5"},
         .warnings = {}},
        {.name = "what the operations mend",
         .change =
             [](Files& f) {
                 // Nine bytes are left of ten. The old msghptr 558 is 0x022E, so clearing its two
                 // low bytes makes it 0.
                 f["duskmoor.xti"].pop_back();
                 f["duskmoor.mix"][14 + 10] = f["duskmoor.mix"][14 + 11] = 0;
             },
         .refusals = {},
         .warnings = {"duskmoor.mix record 2: mix-msghptr: msghptr 0, expected 558", "duskmoor.xti: xti-length: 9 bytes, expected 2 x 5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Files files = packetFiles(twoAreas());
        c.change(files);
        // The shared-name case needs a file system that tells upper from lower case; elsewhere the
        // two names would land in one file.
        for (const auto& [name, content] : files) writeFile(dir / name, content);
        const RuleReport report = checkPacketFiles(dir.path(), "duskmoor");
        std::vector<std::string> refusals, warnings;
        for (const RuleBreach& b : report.refusals) refusals.push_back(b.line());
        for (const RuleBreach& b : report.warnings) warnings.push_back(b.line());
        EXPECT_EQ(refusals, c.refusals);
        EXPECT_EQ(warnings, c.warnings);
        // Warnings don't make a packet unsound.
        EXPECT_EQ(report.sound(), c.refusals.empty());
    }
}

TEST(PacketRulesTest, AFileThatCannotBeReadIsTheSystemsFailureNotABreach) {
    TempDir dir;
    writePacketFiles(twoAreas(), dir.path());
    // Set after the packet is written, so that it is the check's own opening of a file that fails.
    ScopedFault unreadable(base::IoOp::Open);
    EXPECT_THROW((void)checkPacketFiles(dir.path(), "duskmoor"), OpError);
}

}  // namespace
}  // namespace pakmeld::ops
