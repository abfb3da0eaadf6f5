// The archive rebuild engine, the one header that the rest of the program
// includes: it knows zlib, libzip and (where installed) ISA-L, and nothing of
// packets or operations.
//
// What it offers the rest of the program, the only names it uses: owned libzip
// handles and an archive's members (zip_handles.h, member_unpack.h); unpacking an
// archive's members into a directory by the fastest way each allows (member_unpack.h),
// with the scan and packed records kept next to the files (scan_record.h), and
// filling a file left packed while it is read (packed_fill.h); one deflate that runs
// at the same time as the caller writes a file or before it appends to one
// (concurrent_deflate.h); the plan of a rebuilt archive and writing it into a
// temporary that replaces the old archive (archive_write.h); the extra field that
// lists what was merged into an archive (merge_ledger.h) and the MAC with the
// user's key (keyed_field.h); CRC-32 over spans of any length (crc32.h); the size
// from which a member counts as large (deflate_stream.h) and the segment length
// of the streams written here (parallel_deflate.h). The engine's other headers are
// its own: outside rebuild/ the build lets a source include this one alone.
// Long work runs on worker threads while the caller's yield (base/worker_threads.h)
// is called.
//
// Rebuilding an archive with libzip 1.7.3, old archive `src` open read-only, new
// archive `za` written by zip_close into a temporary file (createArchiveInto) that
// is renamed over the old one once zip_close succeeded and it is flushed:
//   - raw bytes of an old member i: zip_fopen_index(src, i, ZIP_FL_COMPRESSED), after
//     zip_stat_index(src, i, 0, &st) shows st.comp_method ZIP_CM_DEFLATE and
//     st.encryption_method ZIP_EM_NONE; st.size, st.comp_size and st.crc are what
//     scanDeflate must find;
//   - an unchanged member: zip_file_add(za, name, zip_source_zip(za, src, i, 0, 0, -1), 0).
//     A whole member (start 0, length -1) is copied with its compressed bytes as
//     they are, whatever the flags; `src` must stay open until zip_close(za) returned;
//   - a precompressed member: zip_file_add(za, name, zipSourcePrecompressed(...), 0);
//   - an appended-to member: zip_file_add(za, name, zipSourceSpliced(za, {src, i, ...}), 0)
//     reads member i of `src` raw while zip_close writes; when its bytes are not
//     those planned, zip_close fails and the plan's oldMemberMismatched() says so;
//   - anything else libzip compresses itself: zip_set_file_compression(za, index,
//     ZIP_CM_DEFLATE, 6), as its default level is 9. Leave the compression of the
//     two kinds above alone.
// When zip_file_add fails the source is still the caller's: zip_source_free it.
#pragma once

#include "rebuild/archive_write.h"
#include "rebuild/concurrent_deflate.h"
#include "rebuild/crc32.h"
#include "rebuild/deflate_stream.h"
#include "rebuild/keyed_field.h"
#include "rebuild/member_unpack.h"
#include "rebuild/merge_ledger.h"
#include "rebuild/packed_fill.h"
#include "rebuild/parallel_deflate.h"
#include "rebuild/rebuild_archive.h"
#include "rebuild/scan_record.h"
#include "rebuild/zip_handles.h"
