// The archive rebuild engine, the one header that the rest of the program
// includes: it knows zlib, libzip and (where installed) ISA-L, and nothing of
// packets or operations.
//
// What it offers: owned libzip handles (zip_handles.h); unpacking one member of an
// archive into a file by the fastest way it allows (member_unpack.h); inflating a member while
// finding where its stream may be appended to (deflate_append.h); inflating one
// where nothing else is wanted, by the fastest inflater built in (plain_inflate.h);
// the scan records kept beside unpacked files (scan_record.h), and filling a file
// left packed while it is read (packed_fill.h); inflating a member
// written in segments on every core (segment_inflate.h); preparing the
// members of a rebuilt archive, copied, appended to or compressed on all cores
// (incremental_repack.h), or taking a file's deflate data made as it was written
// (deflate_beside.h), which copies the segments of an old member that the file
// holds again (old_segments.h), or the continuation of a file's old member deflated
// before the bytes were appended to the file (continuation_beside.h); libzip
// sources for deflate data made here and for an old member's bytes spliced with
// their continuation as the archive is written
// (zip_precompressed.h, stream_splice.h), whose bulk is copied straight from the old
// archive's file where its directory shows where it lies (direct_copy.h,
// member_offset.h); the private extra field that vouches for
// a stream written here (stream_field.h), and the one that lists what was merged
// into an archive, with SHA-256 for its digests (merge_ledger.h); the MAC with the
// user's key that they share, which also signs records kept beside an archive
// (keyed_field.h); CRC-32 over spans
// of any length (crc32.h);
// a new archive written by libzip straight into a file of ours (zip_output.h), and
// the members of a plan written into it (archive_write.h).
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
#include "rebuild/continuation_beside.h"
#include "rebuild/crc32.h"
#include "rebuild/deflate_append.h"
#include "rebuild/deflate_beside.h"
#include "rebuild/deflate_stream.h"
#include "rebuild/direct_copy.h"
#include "rebuild/incremental_repack.h"
#include "rebuild/keyed_field.h"
#include "rebuild/member_offset.h"
#include "rebuild/member_unpack.h"
#include "rebuild/merge_ledger.h"
#include "rebuild/old_segments.h"
#include "rebuild/packed_fill.h"
#include "rebuild/plain_inflate.h"
#include "rebuild/scan_record.h"
#include "rebuild/segment_inflate.h"
#include "rebuild/stream_field.h"
#include "rebuild/stream_splice.h"
#include "rebuild/zip_handles.h"
#include "rebuild/zip_output.h"
#include "rebuild/zip_precompressed.h"
#include "rebuild/zlib_streams.h"
