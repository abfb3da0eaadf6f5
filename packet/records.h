// The four Blue Wave records as fixed-size byte structures, with one layout
// table per record (field name, offset, width) that writers and tests share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace pakmeld::packet {

using Byte = std::uint8_t;
using WordBytes = std::array<Byte, 2>;  // little-endian 16-bit field
using LongBytes = std::array<Byte, 4>;  // little-endian 32-bit field
template <std::size_t N> using TextBytes = std::array<Byte, N>;

struct FieldLayout {
    std::string_view name;
    std::size_t offset;
    std::size_t width;
};

// Area index record (.MIX).
struct MixRecord {
    static constexpr std::size_t kSize = 14;
    TextBytes<6> areanum{};
    WordBytes totmsgs{};
    WordBytes numpers{};
    LongBytes msghptr{};

    std::span<Byte, kSize> bytes();
    std::span<const Byte, kSize> bytes() const;
};

// One area offered by the BBS (.INF, after the header).
struct AreaRecord {
    static constexpr std::size_t kSize = 80;
    TextBytes<6> areanum{};
    TextBytes<21> echotag{};
    TextBytes<50> title{};
    WordBytes area_flags{};
    Byte network_type{};

    std::span<Byte, kSize> bytes();
    std::span<const Byte, kSize> bytes() const;
};

// One message header (.FTI).
struct FtiRecord {
    static constexpr std::size_t kSize = 186;
    TextBytes<36> from{};
    TextBytes<36> to{};
    TextBytes<72> subject{};
    TextBytes<20> date{};
    WordBytes msgnum{};
    WordBytes replyto{};
    WordBytes replyat{};
    LongBytes msgptr{};
    LongBytes msglength{};
    WordBytes flags{};
    WordBytes orig_zone{};
    WordBytes orig_net{};
    WordBytes orig_node{};

    std::span<Byte, kSize> bytes();
    std::span<const Byte, kSize> bytes() const;
};

// The packet's control block at the start of the .INF.
struct InfHeader {
    static constexpr std::size_t kSize = 1230;
    static constexpr std::size_t kReaderFiles = 5;
    static constexpr std::size_t kReaderFileWidth = 13;
    Byte ver{};
    std::array<TextBytes<kReaderFileWidth>, kReaderFiles> readerfiles{};
    TextBytes<9> regnum{};
    Byte mashtype{};
    TextBytes<43> loginname{};
    TextBytes<43> aliasname{};
    TextBytes<21> password{};
    Byte passtype{};
    WordBytes zone{};
    WordBytes net{};
    WordBytes node{};
    WordBytes point{};
    TextBytes<41> sysop{};
    WordBytes ctrl_flags{};
    TextBytes<65> systemname{};
    Byte maxfreqs{};
    TextBytes<6> option_bytes{};
    WordBytes uflags{};
    std::array<TextBytes<21>, 10> keywords{};
    std::array<TextBytes<21>, 10> filters{};
    std::array<TextBytes<80>, 3> macros{};
    WordBytes netmail_flags{};
    WordBytes credits{};
    WordBytes debits{};
    Byte can_forward{};
    WordBytes inf_header_len{};
    WordBytes inf_areainfo_len{};
    WordBytes mix_structlen{};
    WordBytes fti_structlen{};
    Byte uses_upl_file{};
    Byte from_to_len{};
    Byte subject_len{};
    TextBytes<9> packet_id{};
    TextBytes<6> extension_bytes{};
    TextBytes<228> reserved{};

    std::span<Byte, kSize> bytes();
    std::span<const Byte, kSize> bytes() const;
};

// Layout tables, in record order. Each record's fields lie back to back.
std::span<const FieldLayout> mixLayout();
std::span<const FieldLayout> areaLayout();
std::span<const FieldLayout> ftiLayout();
std::span<const FieldLayout> infLayout();

// The named field of a record as bytes of its width; an unknown name gives an empty span.
std::span<Byte> field(MixRecord& r, std::string_view name);
std::span<Byte> field(AreaRecord& r, std::string_view name);
std::span<Byte> field(FtiRecord& r, std::string_view name);
std::span<Byte> field(InfHeader& r, std::string_view name);

}  // namespace pakmeld::packet
