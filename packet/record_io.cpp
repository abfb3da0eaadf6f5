// Buffered record files over std::FILE, the record writers and readers, and the
// header writer that copies the reader files it names.
#include "packet/record_io.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/ascii_case.h"
#include "base/io_fault.h"
#include "base/unique_fd.h"

namespace pakmeld::packet {
namespace fs = std::filesystem;
using base::equalIgnoringCase;
using base::injectedFault;
using base::IoOp;
using base::UniqueFd;
using base::writeAll;

namespace {

constexpr std::size_t kStreamBuffer = 64 * 1024;

// An operation that the injector refuses fails as the system would, errno included.
bool refused(IoOp op, int error) {
    if (!injectedFault(op)) return false;
    errno = error;
    return true;
}

// Opens `path` without following a symbolic link in its last component and puts a
// large stream buffer in front of it. Null on failure.
std::FILE* openStream(const fs::path& path, int flags, const char* mode,
                      std::unique_ptr<char[]>& buffer) {
    if (refused(IoOp::Open, EACCES)) return nullptr;
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, mode);
    if (file == nullptr) {
        ::close(fd);
        return nullptr;
    }
    buffer = std::make_unique<char[]>(kStreamBuffer);
    // A stream that keeps its default buffer still works; only slower.
    (void)std::setvbuf(file, buffer.get(), _IOFBF, kStreamBuffer);
    return file;
}

// Reads what is left of `into`; false when a read failed (not at the end of the file).
bool readStream(std::FILE* file, std::span<Byte> into, std::size_t& got) {
    got = 0;
    if (file == nullptr || refused(IoOp::Read, EIO)) return false;
    got = std::fread(into.data(), 1, into.size(), file);
    if (std::ferror(file)) {
        got = 0;
        return false;
    }
    return true;
}

// The record's fields copied one after another in the layout's order into one block,
// which is handed to the file in one write.
template <class R>
bool writeRecord(OutputFile& out, const R& r, std::span<const FieldLayout> layout) {
    std::array<Byte, R::kSize> block{};
    const auto src = r.bytes();
    std::size_t at = 0;
    for (const FieldLayout& f : layout) {
        std::copy_n(src.begin() + f.offset, f.width, block.begin() + at);
        at += f.width;
    }
    return out.write(block);
}

template <class R>
std::size_t readBlockOver(RawInputFile& in, R& r) {
    std::array<Byte, R::kSize> block{};
    const std::size_t got = in.read(block);
    std::copy_n(block.begin(), got, r.bytes().begin());
    return got;
}

// The file of `name` in `dir`, matched without regard to case; an exact match wins.
std::optional<fs::directory_entry> findIgnoringCase(const fs::path& dir, std::string_view name) {
    std::error_code ec;
    std::optional<fs::directory_entry> found;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entryName = it->path().filename().string();
        if (entryName == name) return *it;
        if (!found && equalIgnoringCase(entryName, name)) found = *it;
    }
    return found;
}

// Copies `source` into `targetDir` under the name `name` through a temporary file that
// is renamed over the old copy, then removes any other file whose name differs from
// `name` only by case. Neither end is opened through a symbolic link.
bool copyIntoDir(const fs::path& source, const fs::path& targetDir, const std::string& name) {
    if (refused(IoOp::Copy, EIO) || refused(IoOp::Open, EACCES)) return false;
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (in.get() < 0 || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;

    if (refused(IoOp::Open, EACCES)) return false;
    std::string temp = (targetDir / ".pakmeld-copy-XXXXXX").string();
    UniqueFd out(::mkostemp(temp.data(), O_CLOEXEC));
    if (out.get() < 0) return false;
    auto fail = [&] {
        ::unlink(temp.c_str());
        return false;
    };

    std::vector<char> chunk(kStreamBuffer);
    for (;;) {
        if (refused(IoOp::Read, EIO)) return fail();
        const ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail();
        if (n == 0) break;
        if (refused(IoOp::Write, ENOSPC) || !writeAll(out.get(), chunk.data(), static_cast<std::size_t>(n))) return fail();
    }
    // The copy carries the source's permissions, not the private ones of a temporary file.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0 || !out.close()) return fail();
    const fs::path target = targetDir / name;
    if (refused(IoOp::Rename, EACCES) || ::rename(temp.c_str(), target.c_str()) != 0) return fail();

    bool ok = true;
    std::error_code ec;
    for (fs::directory_iterator it(targetDir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entryName = it->path().filename().string();
        if (entryName == name || !equalIgnoringCase(entryName, name)) continue;
        std::error_code removeError;
        if (refused(IoOp::Remove, EACCES) || !fs::remove(it->path(), removeError)) ok = false;
    }
    return ok && !ec;
}

// One `readerfiles` entry: copies the file it names, when there is one to copy.
// False only when a copy was attempted and failed.
bool copyReaderFile(const TextBytes<InfHeader::kReaderFileWidth>& entry, const fs::path& sourceDir,
                    const fs::path& targetDir, const std::vector<std::string>& protectedNames) {
    const auto end = std::find(entry.begin(), entry.end(), Byte{0});
    // An empty entry, or one with no zero byte to end its name, names nothing.
    if (entry[0] == 0 || end == entry.end()) return true;
    const std::string name(entry.begin(), end);
    if (!isBareFileName(name)) return true;
    for (const std::string& p : protectedNames) {
        if (equalIgnoringCase(name, p)) return true;
    }
    const auto source = findIgnoringCase(sourceDir, name);
    std::error_code ec;
    // A source that is missing, or is anything but a plain file (a symbolic link
    // above all), is passed over as missing.
    if (!source || !fs::is_regular_file(source->symlink_status(ec))) return true;
    return copyIntoDir(source->path(), targetDir, source->path().filename().string());
}

}  // namespace

// ---- OutputFile ----

OutputFile::~OutputFile() {
    if (file_ != nullptr) (void)close();  // a caller that cared has closed it already
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      buffer_(std::move(other.buffer_)),
      ok_(std::exchange(other.ok_, false)),
      written_(std::exchange(other.written_, 0)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (file_ != nullptr) (void)close();  // replaced: its outcome is no longer asked for
        file_ = std::exchange(other.file_, nullptr);
        buffer_ = std::move(other.buffer_);
        ok_ = std::exchange(other.ok_, false);
        written_ = std::exchange(other.written_, 0);
    }
    return *this;
}

bool OutputFile::open(const fs::path& path) {
    if (file_ != nullptr) (void)close();
    file_ = openStream(path, O_WRONLY | O_CREAT | O_TRUNC, "wb", buffer_);
    ok_ = file_ != nullptr;
    written_ = 0;
    return ok_;
}

bool OutputFile::openAppend(const fs::path& path) {
    if (file_ != nullptr) (void)close();
    file_ = openStream(path, O_WRONLY | O_APPEND, "ab", buffer_);
    ok_ = file_ != nullptr;
    written_ = 0;
    return ok_;
}

bool OutputFile::write(std::span<const Byte> bytes) {
    if (file_ == nullptr || refused(IoOp::Write, ENOSPC) ||
        std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        ok_ = false;
        return false;
    }
    written_ += bytes.size();
    return true;
}

bool OutputFile::close() {
    if (file_ == nullptr) return false;
    if (refused(IoOp::Flush, EIO) || std::fflush(file_) != 0) ok_ = false;
    if (std::fclose(std::exchange(file_, nullptr)) != 0) ok_ = false;
    buffer_.reset();
    return ok_;
}

bool OutputFile::syncAndClose() {
    if (file_ == nullptr) return false;
    if (refused(IoOp::Flush, EIO) || std::fflush(file_) != 0) ok_ = false;
    if (refused(IoOp::Sync, EIO) || ::fsync(::fileno(file_)) != 0) ok_ = false;
    return close();
}

// ---- RecordInputFile ----

RecordInputFile::~RecordInputFile() { close(); }

bool RecordInputFile::open(const fs::path& path) {
    close();
    failed_ = false;
    file_ = openStream(path, O_RDONLY | O_CREAT, "rb", buffer_);
    failed_ = file_ == nullptr;
    return file_ != nullptr;
}

std::size_t RecordInputFile::read(std::span<Byte> into) {
    std::size_t got = 0;
    if (!readStream(file_, into, got)) failed_ = true;
    return got;
}

bool RecordInputFile::atEnd() {
    if (file_ == nullptr) return true;
    const int c = std::getc(file_);
    if (c == EOF) {
        if (std::ferror(file_)) failed_ = true;
        return true;
    }
    std::ungetc(c, file_);
    return false;
}

void RecordInputFile::close() {
    if (file_ != nullptr) std::fclose(std::exchange(file_, nullptr));  // read only: nothing to lose
    buffer_.reset();
}

// ---- RawInputFile ----

RawInputFile::~RawInputFile() { close(); }

bool RawInputFile::open(const fs::path& path) {
    close();
    failed_ = false;
    size_ = 0;
    file_ = openStream(path, O_RDONLY, "rb", buffer_);
    struct stat st {};
    if (file_ != nullptr && ::fstat(::fileno(file_), &st) == 0) {
        size_ = static_cast<std::uint64_t>(st.st_size);
    } else if (file_ != nullptr) {
        close();
    }
    failed_ = file_ == nullptr;
    return file_ != nullptr;
}

std::size_t RawInputFile::read(std::span<Byte> into) {
    std::size_t got = 0;
    if (!readStream(file_, into, got)) failed_ = true;
    return got;
}

bool RawInputFile::seek(std::uint64_t offset) {
    if (file_ == nullptr || ::fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
        failed_ = true;
        return false;
    }
    return true;
}

void RawInputFile::close() {
    if (file_ != nullptr) std::fclose(std::exchange(file_, nullptr));  // read only: nothing to lose
    buffer_.reset();
}

// ---- Records ----

bool writeMixRecord(OutputFile& out, const MixRecord& r) { return writeRecord(out, r, mixLayout()); }
bool writeAreaRecord(OutputFile& out, const AreaRecord& r) { return writeRecord(out, r, areaLayout()); }
bool writeFtiRecord(OutputFile& out, const FtiRecord& r) { return writeRecord(out, r, ftiLayout()); }

InfHeaderResult writeInfHeader(OutputFile& out, const InfHeader& h, const fs::path& sourceDir,
                               const fs::path& targetDir,
                               const std::vector<std::string>& protectedNames) {
    InfHeaderResult result;
    std::array<Byte, InfHeader::kSize> block{};
    const auto src = h.bytes();
    std::size_t at = 0;
    for (const FieldLayout& f : infLayout()) {
        if (f.name == "reserved") {
            // The tail goes out as zeros whatever the header held; `block` starts zero.
            at += f.width;
            continue;
        }
        std::copy_n(src.begin() + f.offset, f.width, block.begin() + at);
        at += f.width;
        if (f.name == "readerfiles") {
            for (const auto& entry : h.readerfiles) {
                if (!copyReaderFile(entry, sourceDir, targetDir, protectedNames)) result.copied = false;
            }
        }
    }
    result.written = out.write(block);
    return result;
}

MixRecord readMixRecord(RecordInputFile& in) {
    MixRecord r;
    for (const FieldLayout& f : mixLayout()) {
        if (in.read(field(r, f.name)) != f.width) return MixRecord{};
    }
    return r;
}

std::size_t readRecordBlock(RawInputFile& in, MixRecord& r) { return readBlockOver(in, r); }
std::size_t readRecordBlock(RawInputFile& in, AreaRecord& r) { return readBlockOver(in, r); }
std::size_t readRecordBlock(RawInputFile& in, FtiRecord& r) { return readBlockOver(in, r); }
std::size_t readRecordBlock(RawInputFile& in, InfHeader& r) { return readBlockOver(in, r); }

bool isBareFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F;
    });
}

}  // namespace pakmeld::packet
