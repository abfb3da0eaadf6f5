// Buffered record files over std::FILE, the record writers and readers.
#include "packet/record_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/io_fault.h"

namespace pakmeld::packet {
namespace fs = std::filesystem;
using base::injectedFault;
using base::IoOp;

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

}  // namespace

// ---- OutputFile ----

OutputFile::~OutputFile() {
    if (file_ != nullptr) (void)close();  // a caller that cared has closed it already
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      buffer_(std::move(other.buffer_)),
      ok_(std::exchange(other.ok_, false)),
      written_(std::exchange(other.written_, 0)),
      mirror_(std::exchange(other.mirror_, nullptr)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (file_ != nullptr) (void)close();  // replaced: its outcome is no longer asked for
        file_ = std::exchange(other.file_, nullptr);
        buffer_ = std::move(other.buffer_);
        ok_ = std::exchange(other.ok_, false);
        written_ = std::exchange(other.written_, 0);
        mirror_ = std::exchange(other.mirror_, nullptr);
    }
    return *this;
}

bool OutputFile::open(const fs::path& path) {
    if (file_ != nullptr) (void)close();
    file_ = openStream(path, O_WRONLY | O_CREAT | O_TRUNC, "wb", buffer_);
    ok_ = file_ != nullptr;
    written_ = 0;
    mirror_ = nullptr;  // it mirrored another file
    return ok_;
}

bool OutputFile::openAppend(const fs::path& path) {
    if (file_ != nullptr) (void)close();
    file_ = openStream(path, O_WRONLY | O_APPEND, "ab", buffer_);
    ok_ = file_ != nullptr;
    written_ = 0;
    mirror_ = nullptr;
    return ok_;
}

bool OutputFile::write(std::span<const Byte> bytes) {
    if (file_ == nullptr || refused(IoOp::Write, ENOSPC) ||
        std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        ok_ = false;
        return false;
    }
    written_ += bytes.size();
    if (mirror_ && !mirror_(bytes)) mirror_ = nullptr;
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

bool writeInfHeader(OutputFile& out, const InfHeader& h) {
    std::array<Byte, InfHeader::kSize> block{};
    const auto src = h.bytes();
    std::size_t at = 0;
    for (const FieldLayout& f : infLayout()) {
        // The tail goes out as zeros whatever the header held; `block` starts zero.
        if (f.name != "reserved") std::copy_n(src.begin() + f.offset, f.width, block.begin() + at);
        at += f.width;
    }
    return out.write(block);
}

std::vector<std::string> readerFileNames(const InfHeader& h) {
    std::vector<std::string> names;
    for (const auto& entry : h.readerfiles) {
        const auto end = std::find(entry.begin(), entry.end(), Byte{0});
        // An empty entry, or one with no zero byte to end its name, names nothing.
        if (entry[0] == 0 || end == entry.end()) continue;
        names.emplace_back(entry.begin(), end);
    }
    return names;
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

std::size_t readRecordBlocks(RawInputFile& in, std::span<FtiRecord> into) {
    // A record is its bytes and nothing else (records.cpp makes sure), so the
    // records side by side are the file's bytes as they lie.
    if (into.empty()) return 0;
    const std::span<Byte> bytes(into.front().bytes().data(), into.size() * FtiRecord::kSize);
    return in.read(bytes) / FtiRecord::kSize;
}

bool isBareFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7F;
    });
}

}  // namespace pakmeld::packet
