// The three kinds of record file and the record readers and writers. Files are
// buffered: a record is one call, not one system call per field. Work-area files
// are never opened through a symbolic link.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "packet/records.h"

namespace pakmeld::packet {

// Created when missing, emptied when present, written strictly in sequence.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(OutputFile&&) noexcept;
    OutputFile& operator=(OutputFile&&) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    [[nodiscard]] bool open(const std::filesystem::path& path);
    // Opens an existing file for appending at its end (the .DAT append), without emptying it.
    [[nodiscard]] bool openAppend(const std::filesystem::path& path);
    [[nodiscard]] bool write(std::span<const Byte> bytes);
    // Flushes and closes; false when any write, the flush or the close failed, or nothing was open.
    [[nodiscard]] bool close();
    // Flushes to the disk (fsync) before closing; false on any failure.
    [[nodiscard]] bool syncAndClose();
    // Hands every byte written from now on to `mirror` as well, until it returns
    // false once; then it is dropped. Empty: none.
    void mirrorTo(std::function<bool(std::span<const Byte>)> mirror) { mirror_ = std::move(mirror); }
    bool isOpen() const { return file_ != nullptr; }
    bool ok() const { return ok_; }
    std::uint64_t written() const { return written_; }

private:
    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;  // the stream's buffer, released after the close
    bool ok_ = false;
    std::uint64_t written_ = 0;
    std::function<bool(std::span<const Byte>)> mirror_;
};

// Read in sequence with an end-of-file test; a missing file is created empty.
class RecordInputFile {
public:
    RecordInputFile() = default;
    ~RecordInputFile();
    RecordInputFile(const RecordInputFile&) = delete;
    RecordInputFile& operator=(const RecordInputFile&) = delete;

    [[nodiscard]] bool open(const std::filesystem::path& path);
    // Bytes read into the front of `into`; fewer at the end, 0 on failure.
    std::size_t read(std::span<Byte> into);
    bool atEnd();
    void close();
    bool failed() const { return failed_; }

private:
    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    bool failed_ = false;
};

// Opened for reading only; read from its current position, seekable.
class RawInputFile {
public:
    RawInputFile() = default;
    ~RawInputFile();
    RawInputFile(const RawInputFile&) = delete;
    RawInputFile& operator=(const RawInputFile&) = delete;

    [[nodiscard]] bool open(const std::filesystem::path& path);
    std::size_t read(std::span<Byte> into);
    [[nodiscard]] bool seek(std::uint64_t offset);
    std::uint64_t size() const { return size_; }
    void close();
    // True once any read or seek failed (as opposed to reaching the end).
    bool failed() const { return failed_; }

private:
    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;
    std::uint64_t size_ = 0;
    bool failed_ = false;
};

[[nodiscard]] bool writeMixRecord(OutputFile& out, const MixRecord& r);
[[nodiscard]] bool writeAreaRecord(OutputFile& out, const AreaRecord& r);
[[nodiscard]] bool writeFtiRecord(OutputFile& out, const FtiRecord& r);

// Writes the header with a zero reserved tail.
[[nodiscard]] bool writeInfHeader(OutputFile& out, const InfHeader& h);

// The names the header's `readerfiles` entries carry, in their order. An empty
// entry, or one with no zero byte to end it, names nothing. The names come from a
// packet as they are: whoever copies the files must check them
// (ops/reader_files.h does).
std::vector<std::string> readerFileNames(const InfHeader& h);

// All-zero record when the file ends before a whole record or a read fails.
MixRecord readMixRecord(RecordInputFile& in);

// Reads up to the record's size over its first bytes; at the end nothing changes.
std::size_t readRecordBlock(RawInputFile& in, MixRecord& r);
std::size_t readRecordBlock(RawInputFile& in, AreaRecord& r);
std::size_t readRecordBlock(RawInputFile& in, FtiRecord& r);
std::size_t readRecordBlock(RawInputFile& in, InfHeader& r);

// Reads up to `into.size()` records in one read: how many came whole. Fewer than
// asked for means the file ended (a record cut short by its end is not counted) or
// the read failed; the records after those may hold anything.
std::size_t readRecordBlocks(RawInputFile& in, std::span<FtiRecord> into);

// A bare file name: no slash, backslash or colon, not "." or "..", no control characters.
bool isBareFileName(std::string_view name);

}  // namespace pakmeld::packet
