// The archive rebuild engine, the one header that the rest of the program
// includes: it knows zlib, libzip and (where installed) ISA-L and libdeflate, and
// nothing of packets or operations.
//
// What it offers the rest of the program, the only names it uses: the member
// record (member_entry.h); the members of an archive listed for a look that
// unpacks none of them (member_list.h); an archive open for
// unpacking its members into a directory by the fastest way each allows (archive_unpack.h),
// with the scan and packed records that it finds and is handed (scan_record.h,
// kept by the caller: the engine writes none of its own), and
// filling a file left packed while it is read (packed_fill.h); one deflate that runs
// at the same time as the caller writes a file or before it appends to one
// (concurrent_deflate.h); rebuilding an archive from a request, under the lock
// its caller holds (rebuild_archive.h), which carries the bytes of the extra
// field that lists what was merged into an archive; CRC-32 over spans of any
// length (crc32.h); the size from which a member counts as large (deflate_stream.h) and the segment length
// of the streams written here (parallel_deflate.h). The engine's other headers are
// its own: outside rebuild/ the build lets a source include this one alone.
// Long work runs on worker threads while the caller's yield (base/worker_threads.h)
// is called.
#pragma once

#include "rebuild/archive_unpack.h"
#include "rebuild/concurrent_deflate.h"
#include "rebuild/crc32.h"
#include "rebuild/deflate_stream.h"
#include "rebuild/member_list.h"
#include "rebuild/packed_fill.h"
#include "rebuild/parallel_deflate.h"
#include "rebuild/rebuild_archive.h"
#include "rebuild/scan_record.h"
