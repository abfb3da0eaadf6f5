/*
 * Copies part of one temporary file into another through a DirectCopy and checks what it then
 * reports. An output descriptor is attached together with a pointer to the position its next bytes
 * go to, a source range is announced, and the CRC and the awaited range are read back. The failing
 * cases check that a refused announcement leaves neither.
 */
#include "rebuild/direct_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "tests/rebuild/deflate_fixtures.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::rebuild {
namespace {

using testing::crcOf;
using testing::mailText;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The bytes land where the output says it writes next, in slices side by side for
// a large copy, and the CRC is theirs; the placeholders then awaited cover them.
TEST(DirectCopy, CopiesToWhereTheOutputWritesNextWithTheBytesCRC) {
    TempDir dir;
    for (const std::size_t size : {std::size_t{3} << 20, std::size_t{50} << 20}) {
        SCOPED_TRACE(size);
        // The source has 777 bytes more than are copied, all at its front, so a copy that started
        // at 0 would give other bytes and another CRC.
        const std::string bytes = mailText(size + 777, static_cast<unsigned>(size >> 20));
        writeFile(dir / "from", bytes);
        writeFile(dir / "to", "header");
        const base::UniqueFd from(::open((dir / "from").c_str(), O_RDONLY | O_CLOEXEC));
        const base::UniqueFd to(::open((dir / "to").c_str(), O_RDWR | O_CLOEXEC));
        DirectCopy copy;
        // Six is the length of "header", which must survive: a copy of 3145728 bytes fills 6 up to
        // 3145734.
        std::uint64_t position = 6;
        copy.attach(to.get(), &position);

        ASSERT_TRUE(copy.announce(from.get(), 777, size));

        EXPECT_EQ(copy.copiedCrc(), crcOf(bytes.substr(777)));
        EXPECT_TRUE(readFile(dir / "to") == "header" + bytes.substr(777));
        EXPECT_TRUE(copy.awaited());
        EXPECT_EQ(copy.start(), 6u);
        EXPECT_EQ(copy.end(), 6u + size);
    }
}

TEST(DirectCopy, ACopyThatCannotBeMadeSaysSo) {
    TempDir dir;
    writeFile(dir / "from", mailText(4096, 1));
    const base::UniqueFd from(::open((dir / "from").c_str(), O_RDONLY | O_CLOEXEC));
    const base::UniqueFd readOnly(::open((dir / "from").c_str(), O_RDONLY | O_CLOEXEC));
    std::uint64_t position = 0;
    struct Case {
        const char* name;
        bool attached;
        int out;
        std::uint64_t length;
    };
    // An out of -1 stands for the writable file opened in the loop, so only the length is wrong
    // there: 8192 bytes asked of a file of 4096.
    const Case cases[] = {
        {"no output attached", false, readOnly.get(), 1024},
        {"an output it can't write", true, readOnly.get(), 1024},
        {"more bytes than the file holds", true, -1, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(dir / "to", "");
        const base::UniqueFd to(::open((dir / "to").c_str(), O_RDWR | O_CLOEXEC));
        DirectCopy copy;
        if (c.attached) copy.attach(c.out < 0 ? to.get() : c.out, &position);
        EXPECT_FALSE(copy.announce(from.get(), 0, c.length));
        EXPECT_FALSE(copy.copiedCrc().has_value());
        EXPECT_FALSE(copy.awaited());
    }
}

}  // namespace
}  // namespace pakmeld::rebuild
