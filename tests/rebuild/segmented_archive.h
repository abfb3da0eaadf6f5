// Test streams deflated here in segments, and an archive holding one with its field.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "rebuild/deflate_beside.h"
#include "rebuild/scan_record.h"
#include "rebuild/stream_field.h"
#include "rebuild/zip_handles.h"
#include "rebuild/zip_precompressed.h"

namespace pakmeld::testing {

// Hands `input` to `beside`, asking for a segment to start at each of `starts`;
// the copy it made of `name`.
inline std::optional<rebuild::DeflatedCopy> deflateWithStarts(rebuild::DeflateBeside& beside, const std::string& input,
                                                              std::span<const std::size_t> starts,
                                                              const std::string& name) {
    const auto bytes = [&](std::size_t from, std::size_t to) {
        return std::span(reinterpret_cast<const std::uint8_t*>(input.data()) + from, to - from);
    };
    std::size_t at = 0;
    for (const std::size_t start : starts) {
        if (!beside.write(bytes(at, start))) return std::nullopt;
        at = start;
        beside.segmentStart();
    }
    if (!beside.write(bytes(at, input.size()))) return std::nullopt;
    return beside.finish(name);
}

// Writes `archive` anew with the one member `name`: the deflate data of `copy`,
// with a field made with `key` that names `segments`.
inline void writeSegmentedArchive(const std::filesystem::path& archive, const std::string& name,
                                  const rebuild::DeflatedCopy& copy, const rebuild::StreamKey& key,
                                  std::span<const rebuild::StreamSegment> segments) {
    std::filesystem::remove(archive);
    int error = 0;
    rebuild::ZipHandle z(zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &error));
    ASSERT_TRUE(z);
    zip_source_t* source = rebuild::zipSourcePrecompressedFile(z.get(), copy.path, copy.summary, 0);
    ASSERT_NE(source, nullptr);
    const zip_int64_t index = zip_file_add(z.get(), name.c_str(), source, 0);
    ASSERT_GE(index, 0);
    const auto field =
        rebuild::streamField(rebuild::writtenStreamRecord(copy.summary, copy.compressedCrc), key, segments);
    ASSERT_FALSE(field.empty());
    ASSERT_EQ(zip_file_extra_field_set(z.get(), static_cast<zip_uint64_t>(index), rebuild::kStreamFieldId,
                                       ZIP_EXTRA_FIELD_NEW, field.data(), static_cast<zip_uint16_t>(field.size()),
                                       ZIP_FL_CENTRAL),
              0);
    ASSERT_EQ(zip_close(z.release()), 0);
}

}  // namespace pakmeld::testing
