#include "ops/work_areas.h"

#include <gtest/gtest.h>

#include "ops/archive.h"
#include "ops/destination_lock.h"
#include "tests/support/packet_builder.h"

namespace pakmeld::ops {
namespace {

using base::IoOp;
using testing::listArchive;
using testing::readFile;
using testing::ScopedFault;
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
    writeFile(session.work1() / ".pakmeld-unpack-x", "left by a crash");
    fs::create_directory(session.work3());
    writeFile(session.work3() / "duskmoor.mix", "m");
    fs::create_directory(session.work3() / "sub");
    writeFile(session.work3() / "sub" / "keep", "k");

    clearWorkAreas(session);

    EXPECT_FALSE(fs::exists(session.work1()));
    EXPECT_FALSE(fs::exists(session.work3() / "duskmoor.mix"));
    EXPECT_EQ(readFile(session.work3() / "sub" / "keep"), "k");
    EXPECT_EQ(readFile(session.work2() / "duskmoor.inf"), "inf");
}

TEST_F(WorkAreasTest, MarkerIsHiddenDurableAndRemovable) {
    EXPECT_FALSE(hasMarker(session.work2()));
    {
        ScopedFault sync(IoOp::Sync);
        EXPECT_FALSE(placeMarker(session.work2()));  // not flushed: not to be trusted
    }
    ASSERT_TRUE(placeMarker(session.work2()));
    EXPECT_TRUE(hasMarker(session.work2()));

    // Hidden: the rebuilt archive never carries it.
    const fs::path archive = root / "duskmoor.999";
    ASSERT_TRUE(repackPacket({.lock = ops::DestinationLock::take(archive),
                              .archivePath = archive, .dir = session.work2()}).ok);
    EXPECT_EQ(listArchive(archive), (std::vector<std::string>{"duskmoor.inf"}));

    {
        ScopedFault remove(IoOp::Remove);
        EXPECT_FALSE(removeMarker(session.work2()));
        EXPECT_TRUE(hasMarker(session.work2()));
    }
    EXPECT_TRUE(removeMarker(session.work2()));
    EXPECT_FALSE(hasMarker(session.work2()));
    EXPECT_TRUE(removeMarker(session.work2()));  // none left is what was asked
}

}  // namespace
}  // namespace pakmeld::ops
