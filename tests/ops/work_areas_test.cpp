/*
 * Checks that clearing a session's work areas empties work1 and work3 and leaves work2 as it is.
 * The fixture gives each test a fresh temporary root with only work2 present and filled, so a test
 * that needs work1 or work3 creates them itself before the one call to clearWorkAreas.
 */
#include "ops/work_areas.h"

#include <gtest/gtest.h>

#include "tests/support/packet_builder.h"

namespace pakmeld::ops {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

class WorkAreasTest : public ::testing::Test {
protected:
    void SetUp() override {
        session.workRoot = root.path();
        fs::create_directory(session.work2());
        writeFile(session.work2() / "duskmoor.inf", "inf");
    }

    TempDir root;
    Session session;
};

TEST_F(WorkAreasTest, ClearingWhenNothingExistsLeavesWork2Alone) {
    clearWorkAreas(session);
    EXPECT_FALSE(fs::exists(session.work1()));
    EXPECT_FALSE(fs::exists(session.work3()));
    EXPECT_EQ(readFile(session.work2() / "duskmoor.inf"), "inf");
}

TEST_F(WorkAreasTest, ClearingEmptiesBothAreasAndKeepsADirectoryThatStillHoldsSomething) {
    fs::create_directory(session.work1());
    writeFile(session.work1() / "DUSKMOOR.DAT", "d");
    writeFile(session.work1() / "newfiles", "n");
    // Leftovers with a dotted name must go too, or work1 could not be removed afterwards.
    writeFile(session.work1() / ".pakmeld-unpack-x", "left by a crash");
    fs::create_directory(session.work3());
    writeFile(session.work3() / "duskmoor.mix", "m");
    // Clearing does not descend into a subdirectory, so sub and its file stay, and work3 stays
    // with them.
    fs::create_directory(session.work3() / "sub");
    writeFile(session.work3() / "sub" / "keep", "k");

    clearWorkAreas(session);

    EXPECT_FALSE(fs::exists(session.work1()));
    EXPECT_FALSE(fs::exists(session.work3() / "duskmoor.mix"));
    EXPECT_EQ(readFile(session.work3() / "sub" / "keep"), "k");
    EXPECT_EQ(readFile(session.work2() / "duskmoor.inf"), "inf");
}

}  // namespace
}  // namespace pakmeld::ops
