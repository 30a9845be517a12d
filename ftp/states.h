// Every state of the channel state machine: number, name and group, in one
// list. The numbers are what the log's "<nnn:" lines and xfrDriver's results
// show: they never change. A state's function is "state" and its name
// (stateOpenControl); it lives in the file named above it in the list, and
// the driver dispatches through a table built from this list. The group says
// which part of the work the state belongs to; the state diagram
// (tools/gen_state_diagram.py) draws each group as a cluster.
#pragma once

#include <cstdint>

#include "core/channel.h"

// X(number, name, group): group is a StateGroup enumerator.
#define XFR_STATE_LIST(X)                      \
    /* ftp/session.cpp */                      \
    X(101, OpenControl,        Session)        \
    X(102, ControlConnected,   Session)        \
    X(108, ConnectNextAddress, Session)        \
    X(103, GreetingReply,       Session)        \
    X(104, SendUser,           Session)        \
    X(105, UserReply,      Session)        \
    X(106, SendPass,           Session)        \
    X(107, PassReply,      Session)        \
    /* ftp/tls_session.cpp */                  \
    X(110, SendAuth,           ControlTls)     \
    X(111, AuthReply,          ControlTls)     \
    X(112, ControlHandshake,   ControlTls)     \
    X(120, SendPbsz,           DataSetup)      \
    X(121, PbszReply,          DataSetup)      \
    X(122, SendProt,           DataSetup)      \
    X(123, ProtReply,          DataSetup)      \
    X(930, DataHandshake,      DataSetup)      \
    /* ftp/features.cpp */                     \
    X(130, SendFeat,           Features)       \
    X(131, FeatReply,          Features)       \
    X(132, SendOptsUtf8,       Features)       \
    X(133, OptsReply,          Features)       \
    /* ftp/session.cpp */                      \
    X(220, SendQuit,           SessionEnd)     \
    X(221, QuitReply,      SessionEnd)     \
    X(240, SendNoop,           SessionEnd)     \
    X(241, NoopReply,      SessionEnd)     \
    /* ftp/transfer.cpp */                     \
    X(301, GetChooseData,      Download)       \
    X(302, GetPrepare,         Download)       \
    X(303, RestReply,       Download)       \
    X(304, GetSendRetr,        Download)       \
    X(305, RetrReply,       Download)       \
    X(307, GetReceive,         Download)       \
    X(308, GetEndOfData,       Download)       \
    X(350, TransferComplete,   TransferEnd)    \
    X(351, TransferLastChance, TransferEnd)    \
    /* ftp/transfer.cpp */                     \
    X(401, PutChooseData,      Upload)         \
    X(403, PutSendStore,       Upload)         \
    X(404, StorReply,      Upload)         \
    X(407, PutSend,            Upload)         \
    X(408, PutEndOfData,       Upload)         \
    X(409, PutCloseTls,        Upload)         \
    /* ftp/commands.cpp */                     \
    X(501, SendCwd,            Command)        \
    X(502, CwdReply,           Command)        \
    X(521, SendPwd,            Command)        \
    X(522, PwdReply,           Command)        \
    X(541, SendDele,           Command)        \
    X(542, DeleReply,          Command)        \
    X(551, SendSize,           Command)        \
    X(552, SizeReply,          Command)        \
    X(561, SendMdtm,           Command)        \
    X(562, MdtmReply,          Command)        \
    X(601, SendRmd,            Command)        \
    X(602, RmdReply,           Command)        \
    X(610, SendMkd,            Command)        \
    X(611, MkdReply,           Command)        \
    X(701, SendType,           Command)        \
    X(702, TypeReply,          Command)        \
    X(750, SendRawCommand,     Command)        \
    X(751, RawCommandReply,    Command)        \
    /* ftp/listing.cpp */                      \
    X(801, ListChooseData,     Listing)        \
    X(804, ListSendCommand,    Listing)        \
    X(805, ListReply,          Listing)        \
    X(807, ListReceive,        Listing)        \
    X(808, ListEndOfData,      Listing)        \
    /* ftp/data_connection.cpp */              \
    X(900, SendPasv,           DataConnection) \
    X(901, PasvReply,          DataConnection) \
    X(902, AwaitDataConnected, DataConnection) \
    X(903, EpsvReply,          DataConnection) \
    X(910, SendPort,           DataConnection) \
    X(911, PortReply,          DataConnection) \
    X(912, EprtReply,          DataConnection) \
    X(920, ArmAccept,          DataConnection) \
    X(921, Accept,             DataConnection)

namespace xfr {

// The states by name; Idle (0) is the channel with no operation running.
enum class State : int32_t {
    Idle = 0,
#define XFR_STATE_ENUM_(number, name, group) name = number,
    XFR_STATE_LIST(XFR_STATE_ENUM_)
#undef XFR_STATE_ENUM_
};

enum class StateGroup : uint8_t {
    None,            // Idle, and a number that is no state
    Session,         // the control connection and the login
    ControlTls,      // AUTH and the control connection's TLS handshake
    Features,        // FEAT and OPTS UTF8 ON after the login
    DataSetup,       // PBSZ, PROT and the data connection's TLS handshake: before a transfer's data
    SessionEnd,      // QUIT, and the NOOP probe
    Download,        // RETR and its data
    TransferEnd,     // the final reply of a download, an upload or a listing
    Upload,          // STOR or APPE and its data
    Command,         // a single server command and its reply
    Listing,         // LIST or NLST and its data
    DataConnection,  // PASV or PORT and the data connection's connect or accept
};

constexpr int32_t stateNumber(State state) { return static_cast<int32_t>(state); }

// Every state of the list, in its order.
inline constexpr State kStates[] = {
#define XFR_STATE_VALUE_(number, name, group) State::name,
    XFR_STATE_LIST(XFR_STATE_VALUE_)
#undef XFR_STATE_VALUE_
};

// The group of a state number: None for Idle and for any number that is no
// state, so that a number from the caller or the log is safe to ask about.
constexpr StateGroup stateGroup(int32_t number) {
    switch (number) {
#define XFR_STATE_GROUP_CASE_(number, name, group) \
    case number: return StateGroup::group;
        XFR_STATE_LIST(XFR_STATE_GROUP_CASE_)
#undef XFR_STATE_GROUP_CASE_
        default: return StateGroup::None;
    }
}
constexpr StateGroup stateGroup(State state) { return stateGroup(stateNumber(state)); }

// A data connection's states, and the TLS steps before its data, work for
// the operation whose state they resume when they are done (resumeState).
constexpr bool worksForResumedState(StateGroup group) {
    return group == StateGroup::DataSetup || group == StateGroup::DataConnection;
}

// The group of the operation a state works for: its own, or for a data
// connection's state and a data set-up step the group of the state it
// resumes (resumeState).
constexpr StateGroup operationGroup(int32_t number, int32_t resumeState) {
    const StateGroup own = stateGroup(number);
    return worksForResumedState(own) ? stateGroup(resumeState) : own;
}

// The one way to move a channel's state machine: the state the next step
// runs. Nothing else writes nextState.
inline void goTo(ChannelRecord& record, State next) { record.step.nextState = stateNumber(next); }

// A state returns kStepGoesOn to let the driver finish the step (log the
// command and reply, advance the trace fields, return nextState); any other
// value ends the step at once with that result (the error exit's result, or
// an interrupted accept's, which the next step tries again).
constexpr int32_t kStepGoesOn = INT32_MIN;

#define XFR_DECLARE_STATE_(number, name, group) int32_t state##name(ChannelRecord& record);
XFR_STATE_LIST(XFR_DECLARE_STATE_)
#undef XFR_DECLARE_STATE_

}  // namespace xfr
