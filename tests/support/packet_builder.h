// Fixture packets from a few lines of description: the member files written into a
// directory or zipped into an archive, plus helpers to read files and records back.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_fault.h"
#include "packet/records.h"

namespace pakmeld::testing {

namespace fs = std::filesystem;

struct MessageDesc {
    std::string date = "20 Dec 26  12:00:00";
    std::string text = "hello";  // the message's bytes in the .DAT
    std::string from = "A";
    std::string to = "B";
    std::string subject = "s";
    std::string xti = std::string("\x01\x02", 2);  // its 2-byte .XTI entry
};

// A message with this date text and these bytes in the .DAT, the rest as defaults.
MessageDesc datedMessage(std::string date, std::string text);

struct AreaDesc {
    // The 6-byte area number: these bytes, then zero bytes up to the width. To pad
    // otherwise, give all six bytes ("1     ").
    std::string number{};
    std::string echotag{};
    std::string title{};
    std::vector<MessageDesc> messages{};
    int personal = 0;   // numpers of its .MIX record
    bool inMix = true;  // false: listed in the .INF only (an area without mail in this packet)
};

packet::InfHeader defaultInfHeader();  // systemname "Duskmoor BBS", sysop "Sysop"

struct PacketDesc {
    std::string base = "duskmoor";
    bool upperCaseNames = false;  // DUSKMOOR.INF, NEWFILES.BW instead of duskmoor.inf, newfiles.bw
    std::vector<AreaDesc> areas;
    // Names put into the header's readerfiles entries (at most 5); the files
    // themselves come from extraFiles, so a test can name a missing one.
    std::vector<std::string> readerFiles;
    // Further files, written after the members: a name of a member replaces it.
    std::map<std::string, std::string> extraFiles;
    std::optional<std::vector<std::string>> newFiles;  // lines of newfiles.bw (CR LF added); none: no file
    bool withXti = true;
    packet::InfHeader header = defaultInfHeader();
};

// The member name of `extension` ("inf", "mix", ...) for this packet, in its case.
std::string memberName(const PacketDesc& packet, std::string_view extension);
// Every file of the packet, by name: .INF, .MIX, .FTI, .DAT, optional .XTI and
// newfiles.bw, and the extra files. msghptr and msgptr agree with the areas' order.
std::map<std::string, std::string> packetFiles(const PacketDesc& packet);
void writePacketFiles(const PacketDesc& packet, const fs::path& dir);
// The same files deflated into a new ZIP archive under their bare names.
void writePacketArchive(const PacketDesc& packet, const fs::path& archive);
void writeArchive(const fs::path& archive, const std::map<std::string, std::string>& members);

std::vector<std::string> listArchive(const fs::path& archive);  // member names, in archive order
// Every member by name; nullopt when the archive can't be read whole (CRCs included).
std::optional<std::map<std::string, std::string>> archiveMembers(const fs::path& archive);
std::string readArchiveMember(const fs::path& archive, const std::string& name);
// Flips a byte in the middle of a member's compressed data, its headers left as they are.
void damageMember(const fs::path& archive, const std::string& name);

std::string readFile(const fs::path& path);
void writeFile(const fs::path& path, std::string_view content);

// A fixed-width text field: the bytes of `text`, then zero bytes.
template <std::size_t N>
packet::TextBytes<N> textField(std::string_view text) {
    packet::TextBytes<N> out{};
    for (std::size_t i = 0; i < N && i < text.size(); ++i) out[i] = static_cast<packet::Byte>(text[i]);
    return out;
}
// The bytes of a record as a string, to compare whole files.
std::string bytesOf(std::span<const packet::Byte> bytes);

// Decoding helpers for assertions. A short tail that is not a whole record is dropped.
std::vector<packet::MixRecord> readMix(const fs::path& path);
std::vector<packet::FtiRecord> readFti(const fs::path& path);
std::vector<packet::AreaRecord> readAreas(const fs::path& infPath);  // the records after the header
packet::InfHeader readInfHeader(const fs::path& infPath);
// A text field up to its first zero byte.
std::string fieldText(std::span<const packet::Byte> bytes);

// A temporary directory under /tmp, removed with everything in it by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Makes file operations of one kind fail while it lives: the nth one (1 = the first),
// or with nth 0 every one. Restores the previous injector when it goes.
class ScopedFault : public base::FaultInjector {
public:
    explicit ScopedFault(base::IoOp op, int nth = 0);
    ~ScopedFault() override;
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;

    bool shouldFail(base::IoOp op) override;
    int seen() const { return seen_; }      // operations of the kind asked about so far
    int failed() const { return failed_; }  // of which made to fail

private:
    base::IoOp op_;
    int nth_;
    int seen_ = 0;
    int failed_ = 0;
    base::FaultInjector* previous_;
};

}  // namespace pakmeld::testing
