/*
 * Pins the byte layout of the four packet records, since they are read and written as raw bytes.
 * The expected names, offsets and widths are written out by hand and held against the library's
 * layout tables, against the spans returned by field(), and against the struct members. A field
 * that is moved, resized, renamed or reordered therefore fails here, and a deliberate layout
 * change needs the tables below changed with it.
 */
#include "packet/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace pakmeld::packet {
namespace {

// One field as the format has it, with its offset in bytes from the start of the record. The rows
// must stay in record order, because they are compared by position.
struct Expected {
    const char* name;
    std::size_t offset;
    std::size_t width;
};

// The Blue Wave layouts as the format defines them, written out apart from the structures.
const std::vector<Expected> kMix = {
    {"areanum", 0, 6}, {"totmsgs", 6, 2}, {"numpers", 8, 2}, {"msghptr", 10, 4}};

// The widths add up without gaps: 6 + 21 + 50 + 2 + 1 = 80, the size of the record.
const std::vector<Expected> kArea = {
    {"areanum", 0, 6}, {"echotag", 6, 21}, {"title", 27, 50}, {"area_flags", 77, 2}, {"network_type", 79, 1}};

const std::vector<Expected> kFti = {
    {"from", 0, 36},      {"to", 36, 36},       {"subject", 72, 72},   {"date", 144, 20},
    {"msgnum", 164, 2},   {"replyto", 166, 2},  {"replyat", 168, 2},   {"msgptr", 170, 4},
    {"msglength", 174, 4}, {"flags", 178, 2},   {"orig_zone", 180, 2}, {"orig_net", 182, 2},
    {"orig_node", 184, 2}};

// Arrays appear as one field of their full width: readerfiles is 5 * 13 = 65, keywords and filters
// are 10 * 21 = 210, macros is 3 * 80 = 240. The last field ends at 1002 + 228 = 1230.
const std::vector<Expected> kInf = {
    {"ver", 0, 1},              {"readerfiles", 1, 65},      {"regnum", 66, 9},
    {"mashtype", 75, 1},        {"loginname", 76, 43},       {"aliasname", 119, 43},
    {"password", 162, 21},      {"passtype", 183, 1},        {"zone", 184, 2},
    {"net", 186, 2},            {"node", 188, 2},            {"point", 190, 2},
    {"sysop", 192, 41},         {"ctrl_flags", 233, 2},      {"systemname", 235, 65},
    {"maxfreqs", 300, 1},       {"option_bytes", 301, 6},    {"uflags", 307, 2},
    {"keywords", 309, 210},     {"filters", 519, 210},       {"macros", 729, 240},
    {"netmail_flags", 969, 2},  {"credits", 971, 2},         {"debits", 973, 2},
    {"can_forward", 975, 1},    {"inf_header_len", 976, 2},  {"inf_areainfo_len", 978, 2},
    {"mix_structlen", 980, 2},  {"fti_structlen", 982, 2},   {"uses_upl_file", 984, 1},
    {"from_to_len", 985, 1},    {"subject_len", 986, 1},     {"packet_id", 987, 9},
    {"extension_bytes", 996, 6}, {"reserved", 1002, 228}};

void expectLayout(std::span<const FieldLayout> actual, const std::vector<Expected>& expected) {
    // Stops here when the counts differ, since the loop would otherwise index past the shorter
    // list.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(actual[i].name, expected[i].name);
        EXPECT_EQ(actual[i].offset, expected[i].offset);
        EXPECT_EQ(actual[i].width, expected[i].width);
    }
}

TEST(Records, SizesAreFixed) {
    // Each size equals the sum of the field widths, so the compiler may not add padding. That is
    // what allows a record to be copied to and from a file in one piece.
    EXPECT_EQ(sizeof(MixRecord), 14u);
    EXPECT_EQ(sizeof(AreaRecord), 80u);
    EXPECT_EQ(sizeof(FtiRecord), 186u);
    EXPECT_EQ(sizeof(InfHeader), 1230u);
    EXPECT_EQ(MixRecord{}.bytes().size(), 14u);
    EXPECT_EQ(AreaRecord{}.bytes().size(), 80u);
    EXPECT_EQ(FtiRecord{}.bytes().size(), 186u);
    EXPECT_EQ(InfHeader{}.bytes().size(), 1230u);
}

TEST(Records, LayoutTablesMatchTheBlueWaveLayouts) {
    {
        SCOPED_TRACE("MixRecord");
        expectLayout(mixLayout(), kMix);
    }
    {
        SCOPED_TRACE("AreaRecord");
        expectLayout(areaLayout(), kArea);
    }
    {
        SCOPED_TRACE("FtiRecord");
        expectLayout(ftiLayout(), kFti);
    }
    {
        SCOPED_TRACE("InfHeader");
        expectLayout(infLayout(), kInf);
    }
}

template <class R>
void expectAllZero(const R& r) {
    // Looks at the raw bytes and not at members, so a field left out of the initialisation would
    // also be noticed.
    const auto bytes = r.bytes();
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](Byte b) { return b == 0; }));
}

TEST(Records, ConstructAllZero) {
    expectAllZero(MixRecord{});
    expectAllZero(AreaRecord{});
    expectAllZero(FtiRecord{});
    expectAllZero(InfHeader{});
}

// Filling each named field with its own byte value must paint the whole record, field by
// field at the format's offsets, and a struct member must be the same bytes as its field.
template <class R>
void expectFieldsCoverRecord(const std::vector<Expected>& expected) {
    R r;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto f = field(r, expected[i].name);
        SCOPED_TRACE(expected[i].name);
        ASSERT_EQ(f.size(), expected[i].width);
        // Compares addresses: the span must point into the record itself, because a copy would
        // lose what is written through it.
        ASSERT_EQ(f.data(), r.bytes().data() + expected[i].offset);
        // Values start at 1 so that a byte no field covers stays 0 and is told from a painted one.
        // The longest table has 35 rows, so the value fits a byte.
        std::fill(f.begin(), f.end(), static_cast<Byte>(i + 1));
    }
    const auto bytes = r.bytes();
    // The check runs after the whole record is painted. Inside the first loop an overlap would go
    // unseen, since the later field had not yet overwritten the earlier one.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        for (std::size_t k = 0; k < expected[i].width; ++k) {
            ASSERT_EQ(bytes[expected[i].offset + k], i + 1) << expected[i].name << " byte " << k;
        }
    }
    // An unknown name gives an empty span and no error, so a misspelt name has to be caught by its
    // size.
    EXPECT_TRUE(field(r, "no_such_field").empty());
}

TEST(Records, NamedFieldsAreTheirBytes) {
    expectFieldsCoverRecord<MixRecord>(kMix);
    expectFieldsCoverRecord<AreaRecord>(kArea);
    expectFieldsCoverRecord<FtiRecord>(kFti);
    expectFieldsCoverRecord<InfHeader>(kInf);
}

TEST(Records, MembersAndFieldsAreTheSameBytes) {
    FtiRecord fti;
    fti.msgptr = {1, 2, 3, 4};
    const auto f = field(fti, "msgptr");
    EXPECT_EQ(std::vector<Byte>(f.begin(), f.end()), (std::vector<Byte>{1, 2, 3, 4}));
    // A write to the member is visible both through the named field and at offset 170 of the
    // record.
    EXPECT_EQ(fti.bytes()[170], 1);

    InfHeader h;
    // Elements at the edges of the arrays are set, where a wrong stride would show. The last
    // filter byte is 519 + 189 + 20 = 728, just before the macros, and the last readerfiles byte
    // is 1 + 52 + 12 = 65, just before regnum.
    h.keywords[1][0] = 'K';
    h.filters[9][20] = 'F';
    h.readerfiles[4][12] = 'R';
    h.reserved[227] = 0xEE;
    EXPECT_EQ(h.bytes()[309 + 21], 'K');
    EXPECT_EQ(h.bytes()[519 + 9 * 21 + 20], 'F');
    EXPECT_EQ(h.bytes()[1 + 4 * 13 + 12], 'R');
    EXPECT_EQ(h.bytes()[1229], 0xEE);

    MixRecord m;
    // The opposite direction: a write through the field shows in the member.
    field(m, "totmsgs")[1] = 0x12;
    EXPECT_EQ(m.totmsgs[1], 0x12);
}

}  // namespace
}  // namespace pakmeld::packet
