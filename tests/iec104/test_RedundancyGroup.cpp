// The redundancy group's rules on their own: which path may be in data transfer, where it goes
// when the active path fails, and when the tags are to be marked not topical.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "IEC104MasterPlugin.h"
#include "iec104/ConnectionStatus.h"
#include "iec104/RedundancyGroup.h"

namespace {

class Group : public ::testing::Test {
protected:
    void make(std::size_t paths) {
        status = std::make_shared<ConnectionStatus>("RTU", "127.0.0.1", 2404, 1, 1);
        group = std::make_unique<RedundancyGroup>(paths, status);
        woken.assign(paths, 0);
        for (std::size_t p = 0; p < paths; ++p) group->watch(p, [this, p] { ++woken[p]; });
    }
    std::shared_ptr<ConnectionStatus> status;
    std::unique_ptr<RedundancyGroup> group;
    std::vector<int> woken;
};

TEST_F(Group, TheFirstPathEstablishedTakesDataTransferAndKeepsIt) {
    make(3);
    EXPECT_EQ(group->activePath(), -1);
    group->pathUp(2);
    group->pathUp(0);
    EXPECT_EQ(group->activePath(), 2);
    EXPECT_TRUE(group->mayStart(2));
    EXPECT_FALSE(group->mayStart(0));
    EXPECT_EQ(status->state(), ConnectionStatus::State::Connected);
    group->pathDataTransfer(2);
    EXPECT_EQ(status->state(), ConnectionStatus::State::DataTransfer);
    // A standby path that fails changes nothing.
    EXPECT_FALSE(group->pathDown(0, false));
    EXPECT_EQ(group->activePath(), 2);
    EXPECT_EQ(woken, (std::vector<int>{0, 0, 0}));
}

TEST_F(Group, ALostActivePathHandsOverInFileOrderWithoutMarkingAndAFailedTakeoverMarks) {
    make(3);
    for (std::size_t p : {2u, 0u, 1u}) group->pathUp(p);
    group->pathDataTransfer(2);
    // After path 3 (index 2) comes path 1 (index 0): the order wraps.
    EXPECT_FALSE(group->pathDown(2, true));
    EXPECT_EQ(group->activePath(), 0);
    EXPECT_EQ(woken, (std::vector<int>{1, 0, 0}));
    // The takeover fails before its STARTDT con: the next one, still no mark.
    EXPECT_FALSE(group->pathDown(0, false));
    EXPECT_EQ(group->activePath(), 1);
    // That one fails too, and no path is left: now the mark that was held back.
    EXPECT_TRUE(group->pathDown(1, false));
    EXPECT_EQ(group->activePath(), -1);
    EXPECT_EQ(status->state(), ConnectionStatus::State::Connecting);
    EXPECT_EQ(group->switchovers(), 2u);
}

TEST_F(Group, WithoutAnotherEstablishedPathTheLossMarksAtOnceAndTheNextPathUpStarts) {
    make(2);
    group->pathUp(0);
    group->pathDataTransfer(0);
    EXPECT_TRUE(group->pathDown(0, true));
    EXPECT_EQ(group->activePath(), -1);
    IEC104ConnectionStatus s{};
    s.size = sizeof s;
    status->fill(s);
    EXPECT_EQ(s.links_lost, 1u);
    // A path that never reached data transfer owes no mark when it goes.
    group->pathUp(1);
    EXPECT_EQ(group->activePath(), 1);
    EXPECT_FALSE(group->pathDown(1, false));
    // After a successful takeover the held-back mark is dropped: the interrogation refreshed.
    group->pathUp(0);
    group->pathUp(1);
    group->pathDataTransfer(0);
    EXPECT_FALSE(group->pathDown(0, true));
    group->pathDataTransfer(1);
    EXPECT_TRUE(group->pathDown(1, true));
}

}  // namespace
