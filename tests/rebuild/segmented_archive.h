// A test archive holding one member deflated here in segments, with its field.
#pragma once

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <span>
#include <string>

#include "rebuild/deflate_beside.h"
#include "rebuild/scan_record.h"
#include "rebuild/stream_field.h"
#include "rebuild/zip_precompressed.h"

namespace pakmeld::testing {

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
