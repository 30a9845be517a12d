// Attach and release, the channel lookup, the data-port slices, the memory
// blocks and their guard bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/log.h"
#include "ftp/driver.h"
#include "ftp/states.h"
#include "net/queue.h"
#include "platform/platform.h"
#include "support/library_test_support.h"

using xfr::State;
using namespace xfrtest;

// Calls the library's attach, release and option functions, then looks straight at what they leave
// behind: the channel records and the block totals in xfr::library. That state is shared by the
// whole process, so a test must leave the library released or the next attach is refused. The
// memory tests write into a channel's blocks, release them, and read the channel's log to learn
// what release found, which is why they hold on to the log handle.
TEST(Attach, ChannelCountsAndSecondAttach) {
    struct Case {
        int32_t channels;
        bool succeeds;
    };
    for (const Case c : {Case{32, true}, Case{1, true}, Case{33, false}, Case{-1, false}}) {
        const int32_t result = xfrAttach(c.channels, 0);
        if (c.succeeds) {
            EXPECT_GT(result, 0) << c.channels;
            // A second attach is refused before its count is looked at.
            EXPECT_EQ(xfrAttach(99, 0), XFR_ALREADY_ATTACHED);
            // Without this release the next case would get XFR_ALREADY_ATTACHED instead of the
            // result for its own count.
            EXPECT_EQ(xfrRelease(), 1);
        } else {
            EXPECT_EQ(result, XFR_CHANNEL_RANGE) << c.channels;
        }
        EXPECT_EQ(xfrDriver(0), XFR_NOT_ATTACHED) << c.channels;
    }
}

TEST(Attach, ZeroChannelsLeavesTheLibraryNotAttached) {
    // The call succeeds with a positive result, yet no channel exists, so the calls below answer
    // "not attached" rather than "channel out of range".
    EXPECT_GT(xfrAttach(0, 0), 0);
    EXPECT_EQ(xfrDriver(0), XFR_NOT_ATTACHED);
    EXPECT_EQ(xfrSetInteger(0, XFR_SET_PASSIVE, 1), XFR_NOT_ATTACHED);
    EXPECT_EQ(xfrGetInteger(0, XFR_GET_VERSION), XFR_NOT_ATTACHED);
    EXPECT_EQ(xfrErrorText(0, -22, nullptr, 0), XFR_NOT_ATTACHED);
    // It can be attached for real afterwards.
    EXPECT_GT(xfrAttach(2, 0), 0);
    EXPECT_EQ(xfrRelease(), 1);
}

TEST(Attach, ChannelOutOfRangeChangesNothing) {
    AttachedLibrary library(3);
    // Three channels are numbered 0 to 2, so 3 is the first number past the end. Channel 2 is its
    // nearest neighbour and is watched for a stray write.
    const uint32_t stepsBefore = library.record(2).step.stepCount;
    for (int32_t channel : {3, -1, 1000}) {
        EXPECT_EQ(xfrDriver(channel), XFR_CHANNEL_RANGE) << channel;
        EXPECT_EQ(xfrSetInteger(channel, XFR_SET_PASSIVE, 1), XFR_CHANNEL_RANGE) << channel;
        EXPECT_EQ(xfrGetInteger(channel, XFR_GET_DATA_PORT), XFR_CHANNEL_RANGE) << channel;
    }
    EXPECT_EQ(library.record(2).step.stepCount, stepsBefore);
    EXPECT_EQ(library.record(2).dataSetup.passive, 0u);
}

TEST(Attach, ReleaseWhenNotAttachedAndBlockAccounting) {
    // Release reports success even with nothing attached.
    EXPECT_EQ(xfrRelease(), 1);
    ASSERT_GT(xfrAttach(4, 0), 0);
    // Four channels of 14 blocks make 56. The byte total below is only checked against a lower
    // bound, 172000, so block sizes may grow without breaking the test.
    EXPECT_EQ(xfr::library.blockCount, 4u * 14u);
    EXPECT_GT(xfr::library.blockBytes, 4u * 43000u);
    EXPECT_EQ(xfrRelease(), 1);
    EXPECT_EQ(xfr::library.blockCount, 0u);
    EXPECT_EQ(xfr::library.blockBytes, 0u);
}

TEST(Attach, FreshChannelFields) {
    AttachedLibrary library(2);
    for (int32_t channel : {0, 1}) {
        const xfr::ChannelRecord& r = library.record(channel);
        EXPECT_EQ(r.session.serverPort, 21);
        EXPECT_EQ(r.channel, static_cast<uint32_t>(channel));
        EXPECT_EQ(r.step.prevState, -2);
        EXPECT_EQ(r.step.thisState, -1);
        EXPECT_EQ(r.step.nextState, stateNumber(State::Idle));
        EXPECT_EQ(r.options.autoCall, 1u);
        EXPECT_EQ(r.dataSetup.passive, 0u);
        // Equal indexes mean an empty queue, wherever in the ring they stand.
        EXPECT_EQ(r.control.queue.readIndex, r.control.queue.writeIndex);
        EXPECT_EQ(r.control.socket, 0u);
        EXPECT_EQ(r.logFile, 0);
    }
}

// One expected slice: with this many channels attached, the given channel gets the ports low to
// high, both ends included.
struct PortSlice {
    int32_t channels;
    int32_t channel;
    uint16_t low;
    uint16_t high;
};

class DataPortSlices : public ::testing::TestWithParam<PortSlice> {};

TEST_P(DataPortSlices, EachChannelHasItsOwnRange) {
    const PortSlice p = GetParam();
    AttachedLibrary library(p.channels);
    const xfr::ChannelRecord& r = library.record(p.channel);
    EXPECT_EQ(r.dataSetup.dataPortLow, p.low);
    EXPECT_EQ(r.dataSetup.dataPortHigh, p.high);
    // The starting port may lie anywhere in the slice; its exact value is deliberately left open.
    EXPECT_GE(r.dataSetup.dataPort, r.dataSetup.dataPortLow);
    EXPECT_LE(r.dataSetup.dataPort, r.dataSetup.dataPortHigh);
    // The slices of neighbouring channels do not overlap.
    if (p.channel > 0) {
        // The next slice starts exactly one port higher, so this rules out gaps as well as
        // overlaps.
        EXPECT_EQ(library.record(p.channel - 1).dataSetup.dataPortHigh + 1, r.dataSetup.dataPortLow);
    }
}

// The slice size falls in steps as channels are added: 8192 ports for 1 and 2 channels, 2048 for 3
// and 8, 512 for 9 and 32. The low end is 16384 plus channel times size, so channel 2 of 3 starts
// at 16384 + 2 * 2048 = 20480.
INSTANTIATE_TEST_SUITE_P(Attach, DataPortSlices,
                         ::testing::Values(PortSlice{1, 0, 16384, 24575},
                                           PortSlice{2, 1, 24576, 32767},
                                           PortSlice{3, 2, 20480, 22527},
                                           PortSlice{8, 7, 30720, 32767},
                                           PortSlice{9, 0, 16384, 16895},
                                           PortSlice{32, 31, 32256, 32767}));

// A directory gets one separator; the root of the file system (or of a
// drive) already ends with one and gets no second.
TEST(Attach, LocalDirectoryEndsWithOneSeparator) {
    // The working directory belongs to the process. It is put back at the end for later tests, and
    // before dir is destroyed, since some systems will not remove a directory in use.
    const std::filesystem::path original = std::filesystem::current_path();
    TempDir dir;
    const std::string root = std::filesystem::path(dir.path()).root_path().string();
    struct Case {
        std::string where;
        std::string expected;
    };
    const Case cases[] = {{dir.path(), dir.path() + xfr::platform::kDirSeparator}, {root, root}};
    for (const Case& c : cases) {
        // The directory must change before the library attaches, because localDir is checked as
        // attaching left it.
        std::filesystem::current_path(c.where);
        AttachedLibrary library(1);
        EXPECT_EQ(std::string(library.record().localDir), c.expected) << "working in " << c.where;
    }
    std::filesystem::current_path(original);
}

TEST(MemoryBlocks, TextFillingItsBufferLeavesTheGuardsIntact) {
    TempDir dir;
    const std::string logPath = dir.file("release.log");
    {
        AttachedLibrary library(1);
        xfr::ChannelRecord& r = library.record();
        ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
        const std::string longName(300, 'n');
        // Of 300 characters offered, 255 are copied and the terminator goes to index 255, the last
        // place before the guard.
        EXPECT_EQ(xfr::copyArgument(r.fileName, longName.c_str(), 255), 255u);
        EXPECT_EQ(r.fileName[255], '\0');
        EXPECT_EQ(xfr::copyArgument(r.serverName, longName.c_str(), 64), 64u);
        // The release below reports any damaged guard into the still open log.
        const int32_t logFile = r.logFile;
        // Release frees the record that r refers to, so the log handle was copied beforehand.
        // Release leaves the log open, and the test closes it before reading the file.
        ASSERT_EQ(xfrRelease(), 1);
        EXPECT_EQ(xfr::library.blockCount, 0u);
        ::close(logFile);
    }
    EXPECT_EQ(readFile(logPath).find("FreeMemory Error"), std::string::npos);
}

TEST(MemoryBlocks, DamagedRearGuardIsReportedAndItsBlocksStayHeld) {
    TempDir dir;
    const std::string logPath = dir.file("damaged.log");
    ASSERT_GT(xfrAttach(2, 0), 0);
    int32_t result = 0;
    xfr::ChannelRecord* r = xfr::lookupChannel(0, &result);
    ASSERT_NE(r, nullptr);
    ASSERT_GT(xfrSetString(0, XFR_SET_LOG_FILE, logPath.c_str()), 0);
    const int32_t logFile = r->logFile;
    // Block 8 (fileName) holds 255 bytes: its rear guard is payload byte 257.
    r->fileName[257] = 'x';
    // Release returns 1 in spite of the damage; only the log and the block count reveal it.
    EXPECT_EQ(xfrRelease(), 1);
    ::close(logFile);
    const std::string log = readFile(logPath);
    // The message names the first block found damaged, by channel and block index, so the whole
    // text is matched.
    EXPECT_NE(log.find("FreeMemory Error: Chan=0, Index=8, Code=-106\r\n"), std::string::npos) << log;
    // Blocks 8 to 13 of channel 0 stay held; its record (freed on its own
    // afterwards) and channel 1 are freed.
    EXPECT_EQ(xfr::library.blockCount, 6u);
}
