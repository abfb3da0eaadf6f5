// Starting the writeback of bytes just written, so that the flush that makes a
// file safe finds most of them on the disk already: the disk works while the
// writer goes on, instead of all at the end.
#pragma once

#include <cstdint>

namespace pakmeld::base {

// Asks the system to start writing `length` bytes of `fd` from `offset` to the
// disk, without waiting. Only a hint: where it can't be done, the flush does it all.
void startWriteback(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace pakmeld::base
