// Every state of the channel state machine: number and name, in one list.
// The numbers are what the log's "<nnn:" lines and xfrDriver's results show.
// A state's function is "state" and its name (stateOpenControl); it lives in
// the file of its operation, and the driver dispatches through a table built
// from this list.
#pragma once

#include <cstdint>

#include "core/channel.h"

// X(number, name)
#define XFR_STATE_LIST(X)                           \
    /* session: ftp/session.cpp */                  \
    X(101, OpenControl)                             \
    X(102, ControlConnected)                        \
    X(103, ReadGreeting)                            \
    X(104, SendUser)                                \
    X(105, ReadUserReply)                           \
    X(106, SendPass)                                \
    X(107, ReadPassReply)                           \
    /* TLS: ftp/tls_session.cpp */                  \
    X(110, SendAuth)                                \
    X(111, AuthReply)                               \
    X(112, ControlHandshake)                        \
    X(120, SendPbsz)                                \
    X(121, PbszReply)                               \
    X(122, SendProt)                                \
    X(123, ProtReply)                               \
    X(930, DataHandshake)                           \
    /* session end and probe: ftp/session.cpp */    \
    X(220, SendQuit)                                \
    X(221, ReadQuitReply)                           \
    X(240, SendNoop)                                \
    X(241, ReadNoopReply)                           \
    /* download: ftp/transfer.cpp */                \
    X(301, GetChooseData)                           \
    X(302, GetPrepare)                              \
    X(303, GetRestReply)                            \
    X(304, GetSendRetr)                             \
    X(305, GetRetrReply)                            \
    X(307, GetReceive)                              \
    X(308, GetEndOfData)                            \
    X(350, TransferComplete)                        \
    X(351, TransferLastChance)                      \
    /* upload: ftp/transfer.cpp */                  \
    X(401, PutChooseData)                           \
    X(403, PutSendStore)                            \
    X(404, PutStoreReply)                           \
    X(407, PutSend)                                 \
    X(408, PutEndOfData)                            \
    X(409, PutCloseTls)                             \
    /* server commands: ftp/commands.cpp */         \
    X(501, SendCwd)                                 \
    X(502, CwdReply)                                \
    X(521, SendPwd)                                 \
    X(522, PwdReply)                                \
    X(541, SendDele)                                \
    X(542, DeleReply)                               \
    X(551, SendSize)                                \
    X(552, SizeReply)                               \
    X(561, SendMdtm)                                \
    X(562, MdtmReply)                               \
    X(601, SendRmd)                                 \
    X(602, RmdReply)                                \
    X(610, SendMkd)                                 \
    X(611, MkdReply)                                \
    X(701, SendType)                                \
    X(702, TypeReply)                               \
    X(750, SendRawCommand)                          \
    X(751, RawCommandReply)                         \
    /* listing: ftp/listing.cpp */                  \
    X(801, ListChooseData)                          \
    X(804, ListSendCommand)                         \
    X(805, ListReply)                               \
    X(807, ListReceive)                             \
    X(808, ListEndOfData)                           \
    /* data connections: ftp/data_connection.cpp */ \
    X(900, SendPasv)                                \
    X(901, PasvReply)                               \
    X(902, AwaitDataConnected)                      \
    X(910, SendPort)                                \
    X(911, PortReply)                               \
    X(920, ArmAccept)                               \
    X(921, Accept)

namespace xfr {

// The states by name; Idle (0) is the channel with no operation running.
enum class State : int32_t {
    Idle = 0,
#define XFR_STATE_ENUM_(number, name) name = number,
    XFR_STATE_LIST(XFR_STATE_ENUM_)
#undef XFR_STATE_ENUM_
};

constexpr int32_t stateNumber(State state) { return static_cast<int32_t>(state); }

// The one way to move a channel's state machine: the state the next step
// runs. Nothing else writes nextState.
inline void goTo(ChannelRecord& record, State next) { record.nextState = stateNumber(next); }

// A state returns kStepGoesOn to let the driver finish the step (log the
// command and reply, advance the trace fields, return nextState); any other
// value ends the step at once with that result (the error exit's result, or
// the accept failure).
constexpr int32_t kStepGoesOn = INT32_MIN;

#define XFR_DECLARE_STATE_(number, name) int32_t state##name(ChannelRecord& record);
XFR_STATE_LIST(XFR_DECLARE_STATE_)
#undef XFR_DECLARE_STATE_

}  // namespace xfr
