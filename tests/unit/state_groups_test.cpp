// The group of each state number, from the one list of states: every state
// has one, nothing else does, and the data connection's states and the TLS
// steps before a transfer's data count for the operation they resume.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "ftp/states.h"

using xfr::operationGroup;
using xfr::State;
using xfr::StateGroup;
using xfr::stateGroup;
using xfr::stateNumber;

namespace {

TEST(StateGroups, EveryStateHasAGroupAndNoOtherNumberHasOne) {
    int32_t grouped = 0;
    for (int32_t number = -1; number <= 1000; ++number) {
        if (stateGroup(number) != StateGroup::None) ++grouped;
    }
    int32_t listed = 0;
    for (const State state : xfr::kStates) {
        EXPECT_NE(stateGroup(state), StateGroup::None) << "state " << stateNumber(state);
        ++listed;
    }
    EXPECT_EQ(grouped, listed);
    for (const int32_t number : {0, -1, 100, 306, 999, 1000, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(stateGroup(number), StateGroup::None) << number;
    }
}

TEST(StateGroups, ChosenStates) {
    const struct {
        State state;
        StateGroup group;
    } cases[] = {
        {State::OpenControl, StateGroup::Session},
        {State::PassReply, StateGroup::Session},
        {State::SendAuth, StateGroup::ControlTls},
        {State::ControlHandshake, StateGroup::ControlTls},
        // PBSZ, PROT and the data handshake prepare a transfer's data, apart
        // from the control connection's TLS.
        {State::SendPbsz, StateGroup::DataSetup},
        {State::ProtReply, StateGroup::DataSetup},
        {State::DataHandshake, StateGroup::DataSetup},
        {State::SendQuit, StateGroup::SessionEnd},
        {State::NoopReply, StateGroup::SessionEnd},
        {State::GetChooseData, StateGroup::Download},
        {State::GetEndOfData, StateGroup::Download},
        // Downloads, uploads and listings share their final reply's states.
        {State::TransferComplete, StateGroup::TransferEnd},
        {State::TransferLastChance, StateGroup::TransferEnd},
        {State::PutChooseData, StateGroup::Upload},
        {State::PutCloseTls, StateGroup::Upload},
        {State::SendCwd, StateGroup::Command},
        {State::RawCommandReply, StateGroup::Command},
        {State::ListChooseData, StateGroup::Listing},
        {State::ListEndOfData, StateGroup::Listing},
        {State::SendPasv, StateGroup::DataConnection},
        {State::Accept, StateGroup::DataConnection},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stateGroup(c.state), c.group) << "state " << stateNumber(c.state);
        EXPECT_EQ(stateGroup(stateNumber(c.state)), c.group) << "state " << stateNumber(c.state);
    }
    static_assert(stateGroup(State::SendPbsz) == StateGroup::DataSetup, "usable in constant expressions");
}

TEST(StateGroups, DataStepsCountForTheOperationTheyResume) {
    const struct {
        State running;
        int32_t resume;
        StateGroup operation;
    } cases[] = {
        {State::PasvReply, stateNumber(State::RetrReply), StateGroup::Download},
        {State::Accept, stateNumber(State::StorReply), StateGroup::Upload},
        {State::PbszReply, stateNumber(State::PutChooseData), StateGroup::Upload},
        {State::DataHandshake, stateNumber(State::ListReply), StateGroup::Listing},
        // No state to resume, or one that is none.
        {State::SendPort, 0, StateGroup::None},
        {State::SendProt, 1234, StateGroup::None},
        // Any other state is its own operation's, whatever resumeState holds.
        {State::GetReceive, stateNumber(State::ListReply), StateGroup::Download},
        {State::TransferComplete, stateNumber(State::RetrReply), StateGroup::TransferEnd},
        {State::SendSize, 0, StateGroup::Command},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(operationGroup(stateNumber(c.running), c.resume), c.operation)
            << "state " << stateNumber(c.running) << " resuming " << c.resume;
    }
}

}  // namespace
