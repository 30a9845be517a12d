// Every state of the channel state machine: number and function, in one list.
// The functions live in the file of their operation; the driver dispatches
// through a table built from this list.
#pragma once

#include <cstdint>

#include "core/channel.h"

// X(number, function)
#define XFR_STATE_LIST(X)                      \
    /* session: ftp/session.cpp */             \
    X(101, stateOpenControl)                   \
    X(102, stateControlConnected)              \
    X(103, stateReadGreeting)                  \
    X(104, stateSendUser)                      \
    X(105, stateReadUserReply)                 \
    X(106, stateSendPass)                      \
    X(107, stateReadPassReply)                 \
    X(220, stateSendQuit)                      \
    X(221, stateReadQuitReply)                 \
    X(240, stateSendNoop)                      \
    X(241, stateReadNoopReply)                 \
    /* download: ftp/transfer.cpp */           \
    X(301, stateGetChooseData)                 \
    X(302, stateGetPrepare)                    \
    X(303, stateGetRestReply)                  \
    X(304, stateGetSendRetr)                   \
    X(305, stateGetRetrReply)                  \
    X(307, stateGetReceive)                    \
    X(308, stateGetEndOfData)                  \
    X(350, stateTransferComplete)              \
    /* upload: ftp/transfer.cpp */             \
    X(401, statePutChooseData)                 \
    X(403, statePutSendStore)                  \
    X(404, statePutStoreReply)                 \
    X(407, statePutSend)                       \
    X(408, statePutEndOfData)                  \
    /* server commands: ftp/commands.cpp */    \
    X(501, stateSendCwd)                       \
    X(502, stateCwdReply)                      \
    X(521, stateSendPwd)                       \
    X(522, statePwdReply)                      \
    X(541, stateSendDele)                      \
    X(542, stateDeleReply)                     \
    X(551, stateSendSize)                      \
    X(552, stateSizeReply)                     \
    X(561, stateSendMdtm)                      \
    X(562, stateMdtmReply)                     \
    X(601, stateSendRmd)                       \
    X(602, stateRmdReply)                      \
    X(610, stateSendMkd)                       \
    X(611, stateMkdReply)                      \
    X(701, stateSendType)                      \
    X(702, stateTypeReply)                     \
    X(750, stateSendRawCommand)                \
    X(751, stateRawCommandReply)               \
    /* listing: ftp/listing.cpp */             \
    X(801, stateListChooseData)                \
    X(804, stateListSendCommand)               \
    X(805, stateListReply)                     \
    X(807, stateListReceive)                   \
    X(808, stateListEndOfData)                 \
    /* data connections: net/data_connection.cpp */ \
    X(900, stateSendPasv)                      \
    X(901, statePasvReply)                     \
    X(902, stateAwaitDataConnected)            \
    X(910, stateSendPort)                      \
    X(911, statePortReply)                     \
    X(920, stateArmAccept)                     \
    X(921, stateAccept)

namespace xfr {

// A state returns kStepGoesOn to let the driver finish the step (log the
// command and reply, advance the trace fields, return nextState); any other
// value ends the step at once with that result (the error exit's result, or
// the accept failure).
constexpr int32_t kStepGoesOn = INT32_MIN;

#define XFR_DECLARE_STATE_(number, function) int32_t function(ChannelRecord& record);
XFR_STATE_LIST(XFR_DECLARE_STATE_)
#undef XFR_DECLARE_STATE_

}  // namespace xfr
