// The record structures viewed as bytes, and their layout tables.
#include "packet/records.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <type_traits>

namespace pakmeld::packet {
namespace {

// A record is its bytes: no padding, no alignment demand, nothing but byte arrays.
template <class R>
constexpr bool isByteRecord() {
    // Equal sizes rule out padding, and alignment 1 means a record has no address demands.
    // Standard layout is what makes offsetof in the tables below well defined; trivially copyable
    // lets a record be copied byte by byte.
    return sizeof(R) == R::kSize && alignof(R) == 1 && std::is_standard_layout_v<R> &&
           std::is_trivially_copyable_v<R>;
}
// The literal pins kSize itself, so changing a field and kSize together still stops the build.
// Here 6 + 2 + 2 + 4 = 14.
static_assert(MixRecord::kSize == 14 && isByteRecord<MixRecord>());
static_assert(AreaRecord::kSize == 80 && isByteRecord<AreaRecord>());
// The four texts take 164 bytes, the three words after them 6, the two longs 8 and the last four
// words 8: 186.
static_assert(FtiRecord::kSize == 186 && isByteRecord<FtiRecord>());
static_assert(InfHeader::kSize == 1230 && isByteRecord<InfHeader>());

// The entry's name is the member's own spelling, so renaming a member also changes the string that
// field() has to be given.
#define PAKMELD_FIELD(Record, member) \
    FieldLayout { #member, offsetof(Record, member), sizeof(Record::member) }

// Entries must follow declaration order, because backToBack walks them as they stand. The offsets
// here come out as 0, 6, 8 and 10.
constexpr std::array kMixLayout{
    PAKMELD_FIELD(MixRecord, areanum),
    PAKMELD_FIELD(MixRecord, totmsgs),
    PAKMELD_FIELD(MixRecord, numpers),
    PAKMELD_FIELD(MixRecord, msghptr),
};

constexpr std::array kAreaLayout{
    PAKMELD_FIELD(AreaRecord, areanum),
    PAKMELD_FIELD(AreaRecord, echotag),
    PAKMELD_FIELD(AreaRecord, title),
    PAKMELD_FIELD(AreaRecord, area_flags),
    PAKMELD_FIELD(AreaRecord, network_type),
};

// Read row by row, left to right: msgnum, after the texts, starts at 164 and orig_node at 184.
constexpr std::array kFtiLayout{
    PAKMELD_FIELD(FtiRecord, from),      PAKMELD_FIELD(FtiRecord, to),
    PAKMELD_FIELD(FtiRecord, subject),   PAKMELD_FIELD(FtiRecord, date),
    PAKMELD_FIELD(FtiRecord, msgnum),    PAKMELD_FIELD(FtiRecord, replyto),
    PAKMELD_FIELD(FtiRecord, replyat),   PAKMELD_FIELD(FtiRecord, msgptr),
    PAKMELD_FIELD(FtiRecord, msglength), PAKMELD_FIELD(FtiRecord, flags),
    PAKMELD_FIELD(FtiRecord, orig_zone), PAKMELD_FIELD(FtiRecord, orig_net),
    PAKMELD_FIELD(FtiRecord, orig_node),
};

// An array of texts is a single entry covering all its elements: readerfiles is 5 * 13 = 65 bytes
// from offset 1, so regnum starts at 66. Reaching one element means slicing the field by the
// element's width.
constexpr std::array kInfLayout{
    PAKMELD_FIELD(InfHeader, ver),
    PAKMELD_FIELD(InfHeader, readerfiles),
    PAKMELD_FIELD(InfHeader, regnum),
    PAKMELD_FIELD(InfHeader, mashtype),
    PAKMELD_FIELD(InfHeader, loginname),
    PAKMELD_FIELD(InfHeader, aliasname),
    PAKMELD_FIELD(InfHeader, password),
    PAKMELD_FIELD(InfHeader, passtype),
    PAKMELD_FIELD(InfHeader, zone),
    PAKMELD_FIELD(InfHeader, net),
    PAKMELD_FIELD(InfHeader, node),
    PAKMELD_FIELD(InfHeader, point),
    PAKMELD_FIELD(InfHeader, sysop),
    PAKMELD_FIELD(InfHeader, ctrl_flags),
    PAKMELD_FIELD(InfHeader, systemname),
    PAKMELD_FIELD(InfHeader, maxfreqs),
    PAKMELD_FIELD(InfHeader, option_bytes),
    PAKMELD_FIELD(InfHeader, uflags),
    PAKMELD_FIELD(InfHeader, keywords),
    PAKMELD_FIELD(InfHeader, filters),
    PAKMELD_FIELD(InfHeader, macros),
    PAKMELD_FIELD(InfHeader, netmail_flags),
    PAKMELD_FIELD(InfHeader, credits),
    PAKMELD_FIELD(InfHeader, debits),
    PAKMELD_FIELD(InfHeader, can_forward),
    PAKMELD_FIELD(InfHeader, inf_header_len),
    PAKMELD_FIELD(InfHeader, inf_areainfo_len),
    PAKMELD_FIELD(InfHeader, mix_structlen),
    PAKMELD_FIELD(InfHeader, fti_structlen),
    PAKMELD_FIELD(InfHeader, uses_upl_file),
    PAKMELD_FIELD(InfHeader, from_to_len),
    PAKMELD_FIELD(InfHeader, subject_len),
    PAKMELD_FIELD(InfHeader, packet_id),
    PAKMELD_FIELD(InfHeader, extension_bytes),
    PAKMELD_FIELD(InfHeader, reserved),
};

#undef PAKMELD_FIELD

// Every field starts where the one before it ends, and the last ends at the record's size.
template <std::size_t N>
constexpr bool backToBack(const std::array<FieldLayout, N>& layout, std::size_t size) {
    std::size_t next = 0;
    for (const FieldLayout& f : layout) {
        // A gap, an overlap or swapped entries show up as a wrong offset. If kMixLayout lacked
        // totmsgs, numpers would come with offset 8 while next was still 6.
        if (f.offset != next || f.width == 0) return false;
        next += f.width;
    }
    // Missing entries at the end leave no wrong offset behind, so only this comparison finds them:
    // without msghptr, next would stop at 10 instead of 14.
    return next == size;
}
static_assert(backToBack(kMixLayout, MixRecord::kSize));
static_assert(backToBack(kAreaLayout, AreaRecord::kSize));
static_assert(backToBack(kFtiLayout, FtiRecord::kSize));
static_assert(backToBack(kInfLayout, InfHeader::kSize));

// The span points into r and copies nothing, so writes through it change the record and it must
// not outlive r.
template <class R>
std::span<Byte, R::kSize> bytesOf(R& r) {
    return std::span<Byte, R::kSize>(reinterpret_cast<Byte*>(&r), R::kSize);
}

template <class R>
std::span<const Byte, R::kSize> bytesOf(const R& r) {
    return std::span<const Byte, R::kSize>(reinterpret_cast<const Byte*>(&r), R::kSize);
}

// The layout must be the table of R itself: offsets from a larger record's table could lie past
// the end of r, and subspan does not check for that.
template <class R>
std::span<Byte> namedField(R& r, std::span<const FieldLayout> layout, std::string_view name) {
    auto it = std::find_if(layout.begin(), layout.end(),
                           [name](const FieldLayout& f) { return f.name == name; });
    // The name has to match exactly, case included. As backToBack refuses zero widths, an empty
    // span can't be mistaken for a field that was found.
    if (it == layout.end()) return {};
    return bytesOf(r).subspan(it->offset, it->width);
}

}  // namespace

std::span<Byte, MixRecord::kSize> MixRecord::bytes() { return bytesOf(*this); }
std::span<const Byte, MixRecord::kSize> MixRecord::bytes() const { return bytesOf(*this); }
std::span<Byte, AreaRecord::kSize> AreaRecord::bytes() { return bytesOf(*this); }
std::span<const Byte, AreaRecord::kSize> AreaRecord::bytes() const { return bytesOf(*this); }
std::span<Byte, FtiRecord::kSize> FtiRecord::bytes() { return bytesOf(*this); }
std::span<const Byte, FtiRecord::kSize> FtiRecord::bytes() const { return bytesOf(*this); }
std::span<Byte, InfHeader::kSize> InfHeader::bytes() { return bytesOf(*this); }
std::span<const Byte, InfHeader::kSize> InfHeader::bytes() const { return bytesOf(*this); }

// The tables have static storage, so these spans stay valid for the whole run.
std::span<const FieldLayout> mixLayout() { return kMixLayout; }
std::span<const FieldLayout> areaLayout() { return kAreaLayout; }
std::span<const FieldLayout> ftiLayout() { return kFtiLayout; }
std::span<const FieldLayout> infLayout() { return kInfLayout; }

// Each overload pairs the record type with its own table, which keeps namedField's offsets in
// range. For example, "numpers" gives bytes 8 and 9 of a MixRecord, open to writing.
std::span<Byte> field(MixRecord& r, std::string_view name) { return namedField(r, kMixLayout, name); }
std::span<Byte> field(AreaRecord& r, std::string_view name) { return namedField(r, kAreaLayout, name); }
std::span<Byte> field(FtiRecord& r, std::string_view name) { return namedField(r, kFtiLayout, name); }
std::span<Byte> field(InfHeader& r, std::string_view name) { return namedField(r, kInfLayout, name); }

}  // namespace pakmeld::packet
