// Builds fixture packets record by record with the packet library's own codec.
#include "tests/support/packet_builder.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "packet/codec.h"

namespace pakmeld::testing {
namespace {

using packet::Byte;

// Throws instead of recording a test failure, so a bad description stops the test at once and the
// helpers need no result to check. archiveMembers relies on this too: it catches the exception.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("packet builder: " + what); }

// Takes 64 bits so that a value too large for the field reaches the range check whole instead of
// being cut at the call.
packet::WordBytes word(std::int64_t value) {
    auto bytes = packet::wordToBytes(value);
    if (!bytes) fail("word out of range: " + std::to_string(value));
    return *bytes;
}

packet::LongBytes longField(std::int64_t value) {
    auto bytes = packet::longToBytes(value);
    if (!bytes) fail("long out of range: " + std::to_string(value));
    return *bytes;
}

// textField drops what doesn't fit without a word, so the width is checked here first. A value of
// exactly N bytes passes and leaves no closing zero byte: a six-byte area number fills its field.
template <std::size_t N>
packet::TextBytes<N> text(std::string_view value, const char* what) {
    if (value.size() > N) fail(std::string(what) + " longer than " + std::to_string(N) + ": " + std::string(value));
    return textField<N>(value);
}

template <class R>
void append(std::string& out, const R& record) {
    out += bytesOf(record.bytes());
}

std::string upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for the negative values
    // that a plain char can have.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// zip_discard closes without writing, so when an exception unwinds past an open handle, the
// changes made through it are dropped.
struct ZipDeleter {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDeleter>;

ZipHandle openArchive(const fs::path& archive, int flags) {
    int error = 0;
    ZipHandle z(zip_open(archive.c_str(), flags, &error));
    if (!z) {
        // After a failed open there is no archive handle to ask for the reason, so the bare code
        // is turned into text through an error object of its own. The text is copied into a string
        // before zip_error_fini, which may free it.
        zip_error_t e;
        zip_error_init_with_code(&e, error);
        std::string message = zip_error_strerror(&e);
        zip_error_fini(&e);
        fail("cannot open " + archive.string() + ": " + message);
    }
    return z;
}

}  // namespace

packet::InfHeader defaultInfHeader() {
    packet::InfHeader h;
    h.ver = 3;
    h.loginname = textField<43>("TEST USER");
    h.sysop = textField<41>("Sysop");
    h.systemname = textField<65>("Duskmoor BBS");
    // The record lengths come from the codec's own sizes, so they agree with the records that
    // packetFiles appends.
    h.inf_header_len = word(packet::InfHeader::kSize);
    h.inf_areainfo_len = word(packet::AreaRecord::kSize);
    h.mix_structlen = word(packet::MixRecord::kSize);
    h.fti_structlen = word(packet::FtiRecord::kSize);
    return h;
}

std::string memberName(const PacketDesc& packet, std::string_view extension) {
    std::string name = packet.base + "." + std::string(extension);
    return packet.upperCaseNames ? upper(name) : name;
}

// Builds all the files side by side in one pass over the areas. Each pointer is the current length
// of the string it points into, so it has to be taken before the record or text it refers to is
// appended.
std::map<std::string, std::string> packetFiles(const PacketDesc& packet) {
    if (packet.readerFiles.size() > packet::InfHeader::kReaderFiles) fail("more than 5 reader files");
    // A copy, since the description is const. Entries beyond the listed reader files keep what the
    // given header holds.
    packet::InfHeader header = packet.header;
    for (std::size_t i = 0; i < packet.readerFiles.size(); ++i) {
        // At most 12 bytes of name, to leave room for the zero byte that ends it.
        const std::string& name = packet.readerFiles[i];
        if (name.size() >= packet::InfHeader::kReaderFileWidth) fail("reader file name too long: " + name);
        header.readerfiles[i] = textField<packet::InfHeader::kReaderFileWidth>(name);
    }

    std::string inf, mix, fti, dat, xti;
    append(inf, header);
    int msgnum = 0;
    for (const AreaDesc& area : packet.areas) {
        packet::AreaRecord a;
        a.areanum = text<6>(area.number, "area number");
        a.echotag = text<21>(area.echotag, "echotag");
        a.title = text<50>(area.title, "title");
        append(inf, a);
        if (!area.inMix) {
            // Without a .MIX record nothing would point to the area's messages, so they are
            // refused rather than dropped.
            if (!area.messages.empty()) fail("area " + area.number + " has messages but no .MIX record");
            continue;
        }
        packet::MixRecord m;
        m.areanum = a.areanum;
        m.totmsgs = word(static_cast<std::int64_t>(area.messages.size()));
        m.numpers = word(area.personal);
        // The byte offset of the area's first header in the .FTI. If the first area has 3
        // messages, the second gets 3 * FtiRecord::kSize. An area without messages gets the offset
        // at which the next one's headers start.
        m.msghptr = longField(static_cast<std::int64_t>(fti.size()));
        append(mix, m);
        for (const MessageDesc& message : area.messages) {
            packet::FtiRecord f;
            f.from = text<36>(message.from, "from");
            f.to = text<36>(message.to, "to");
            f.subject = text<72>(message.subject, "subject");
            f.date = text<20>(message.date, "date");
            // Numbers run on through the whole packet from 1: areas with 2 and 1 messages give 1,
            // 2 and then 3.
            f.msgnum = word(++msgnum);
            // With the texts "hello" and "t", the first message gets offset 0 and length 5, the
            // second offset 5 and length 1. No separator stands between them.
            f.msgptr = longField(static_cast<std::int64_t>(dat.size()));
            f.msglength = longField(static_cast<std::int64_t>(message.text.size()));
            append(fti, f);
            dat += message.text;
            // The .XTI has no pointers: an entry belongs to the .FTI record at the same position,
            // so the fourth message's is at byte 6. An entry of another size would shift all that
            // follow.
            if (message.xti.size() != 2) fail("an .XTI entry is 2 bytes");
            xti += message.xti;
        }
    }

    std::map<std::string, std::string> files;
    files[memberName(packet, "inf")] = inf;
    files[memberName(packet, "mix")] = mix;
    files[memberName(packet, "fti")] = fti;
    files[memberName(packet, "dat")] = dat;
    if (packet.withXti) files[memberName(packet, "xti")] = xti;
    if (packet.newFiles) {
        std::string list;
        for (const std::string& line : *packet.newFiles) list += line + "\r\n";
        files[packet.upperCaseNames ? "NEWFILES.BW" : "newfiles.bw"] = list;
    }
    // These names are used as given, so in an upper-case packet only the upper-case name replaces
    // a member.
    for (const auto& [name, content] : packet.extraFiles) files[name] = content;
    return files;
}

void writePacketFiles(const PacketDesc& packet, const fs::path& dir) {
    fs::create_directories(dir);
    for (const auto& [name, content] : packetFiles(packet)) writeFile(dir / name, content);
}

void writePacketArchive(const PacketDesc& packet, const fs::path& archive) {
    writeArchive(archive, packetFiles(packet));
}

void writeArchive(const fs::path& archive, const std::map<std::string, std::string>& members) {
    ZipHandle z = openArchive(archive, ZIP_CREATE | ZIP_TRUNCATE);
    for (const auto& [name, content] : members) {
        // The buffers stay alive in `members` until zip_close has read them.
        zip_source_t* source = zip_source_buffer(z.get(), content.data(), content.size(), 0);
        if (source == nullptr) fail("zip_source_buffer: " + std::string(zip_strerror(z.get())));
        const zip_int64_t index = zip_file_add(z.get(), name.c_str(), source, ZIP_FL_ENC_GUESS);
        if (index < 0) {
            // The archive owns the source only once zip_file_add has succeeded; until then it has
            // to be freed here.
            zip_source_free(source);
            fail("zip_file_add " + name + ": " + zip_strerror(z.get()));
        }
        if (zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
            fail("zip_set_file_compression: " + std::string(zip_strerror(z.get())));
        }
    }
    // The compressing and writing happen in this call. If it fails, the handle is still open and z
    // discards it; only after success must z let go, or the handle would be freed twice.
    if (zip_close(z.get()) != 0) fail("zip_close " + archive.string() + ": " + zip_strerror(z.get()));
    (void)z.release();  // closed: the handle is gone
}

std::vector<std::string> listArchive(const fs::path& archive) {
    ZipHandle z = openArchive(archive, ZIP_RDONLY);
    std::vector<std::string> names;
    const zip_int64_t count = zip_get_num_entries(z.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), 0);
        if (name == nullptr) fail("zip_get_name: " + std::string(zip_strerror(z.get())));
        names.emplace_back(name);
    }
    return names;
}

namespace {
std::string readMemberOf(zip_t* z, const fs::path& archive, const std::string& name) {
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen(z, name.c_str(), 0), zip_fclose);
    if (!file) fail("no member " + name + " in " + archive.string());
    std::string content;
    char chunk[8192];
    // zip_fread returns 0 at the end and a negative value on an error. A wrong CRC shows only when
    // the end of the data is reached, so the loop has to run until 0 to check the member.
    for (zip_int64_t n; (n = zip_fread(file.get(), chunk, sizeof chunk)) != 0;) {
        if (n < 0) fail("zip_fread " + name);
        content.append(chunk, static_cast<std::size_t>(n));
    }
    return content;
}
}  // namespace

std::string readArchiveMember(const fs::path& archive, const std::string& name) {
    ZipHandle z = openArchive(archive, ZIP_RDONLY);
    return readMemberOf(z.get(), archive, name);
}

// Takes the compressed size from the archive's directory through libzip, then edits the raw bytes,
// since libzip itself would write a consistent archive.
void damageMember(const fs::path& archive, const std::string& name) {
    zip_stat_t st;
    zip_stat_init(&st);
    int error = 0;
    zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    const bool found = z != nullptr && zip_stat(z, name.c_str(), 0, &st) == 0;
    if (z != nullptr) zip_discard(z);
    if (!found) throw std::runtime_error("no member " + name + " in " + archive.string());
    std::string bytes = readFile(archive);
    // The signature can also turn up inside compressed data, so a hit counts only if the name
    // follows it.
    for (std::size_t at = 0; (at = bytes.find("PK\x03\x04", at)) != std::string::npos; at += 4) {
        const auto word = [&](std::size_t i) {
            // Reads a 16-bit little-endian number: the bytes 0c 00 give 12. The casts keep a byte
            // above 7f from being sign-extended.
            return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i])) |
                   static_cast<std::size_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        };
        if (bytes.compare(at + 30, name.size(), name) != 0) continue;
        // A local header is 30 fixed bytes, the name and an extra field, whose lengths are at 26
        // and 28. For duskmoor.dat at offset 0 without an extra field the data starts at 42, and
        // with 20 compressed bytes the one at 52 is changed.
        const std::size_t data = at + 30 + word(at + 26) + word(at + 28);
        bytes[data + st.comp_size / 2] ^= 0x5a;
        writeFile(archive, bytes);
        return;
    }
    throw std::runtime_error("no local header for " + name);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closed before the check, because buffered bytes may be written only now and the destructor
    // would not report a failure.
    out.close();
    if (!out) fail("cannot write " + path.string());
}

std::string bytesOf(std::span<const packet::Byte> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string fieldText(std::span<const packet::Byte> bytes) {
    std::string out;
    // A field filled to its width has no zero byte, so the end of the span stops the loop too.
    for (Byte b : bytes) {
        if (b == 0) break;
        out += static_cast<char>(b);
    }
    return out;
}

namespace {
template <class R>
std::vector<R> decode(std::string_view data) {
    std::vector<R> records;
    // Adding to the position, rather than subtracting from the size, keeps data shorter than one
    // record from wrapping around to a huge unsigned limit.
    for (std::size_t at = 0; at + R::kSize <= data.size(); at += R::kSize) {
        R r;
        std::copy_n(data.begin() + at, R::kSize, r.bytes().begin());
        records.push_back(r);
    }
    return records;
}
}  // namespace

std::vector<packet::MixRecord> readMix(const fs::path& path) { return decode<packet::MixRecord>(readFile(path)); }
std::vector<packet::FtiRecord> readFti(const fs::path& path) { return decode<packet::FtiRecord>(readFile(path)); }

std::vector<packet::AreaRecord> readAreas(const fs::path& infPath) {
    const std::string data = readFile(infPath);
    // substr would throw on a start beyond the end. A file too short for a header gives no areas
    // here, while readInfHeader fails on it.
    if (data.size() < packet::InfHeader::kSize) return {};
    return decode<packet::AreaRecord>(std::string_view(data).substr(packet::InfHeader::kSize));
}

packet::InfHeader readInfHeader(const fs::path& infPath) {
    const std::string data = readFile(infPath);
    if (data.size() < packet::InfHeader::kSize) fail(infPath.string() + " is shorter than a header");
    // decode takes the area records after the header for further headers as well; only the first
    // is used, and the size check ensures that there is one.
    return decode<packet::InfHeader>(data).front();
}

TempDir::TempDir() {
    std::string name = (fs::temp_directory_path() / "pakmeld-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the path is taken from the string
    // after the call.
    if (::mkdtemp(name.data()) == nullptr) fail("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = name;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);  // best effort: a leftover temporary directory harms no test
}

ScopedFault::ScopedFault(base::IoOp op, int nth)
    : op_(op), nth_(nth), previous_(base::setFaultInjector(this)) {}

// Puts back what was installed at construction, so nested injectors have to go in the reverse
// order of their making.
ScopedFault::~ScopedFault() { base::setFaultInjector(previous_); }

bool ScopedFault::shouldFail(base::IoOp op) {
    if (op != op_) return false;
    ++seen_;
    // With nth 2, three operations give pass, fail, pass, leaving seen_ at 3 and failed_ at 1.
    // With nth 0 the two counts stay equal.
    const bool fails = nth_ == 0 || seen_ == nth_;
    if (fails) ++failed_;
    return fails;
}

MessageDesc datedMessage(std::string date, std::string text) {
    MessageDesc m;
    m.date = std::move(date);
    m.text = std::move(text);
    return m;
}

// An exception from the helpers, whether the archive doesn't open or a member can't be read,
// becomes nullopt and the partly filled map is dropped.
std::optional<std::map<std::string, std::string>> archiveMembers(const fs::path& archive) {
    try {
        std::map<std::string, std::string> members;
        // One open for all: each open reads the whole directory.
        ZipHandle z = openArchive(archive, ZIP_RDONLY);
        for (const auto& name : listArchive(archive)) members[name] = readMemberOf(z.get(), archive, name);
        return members;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace pakmeld::testing
