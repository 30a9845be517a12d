// Placeholder states: replaced by the real operation.
#include "ftp/driver.h"
#include "ftp/states.h"

namespace xfr {

// Each state function here hands its record straight to errorExit with 0 and -6 and returns that
// result, without opening a socket, sending a command or reading a reply itself, so none calls
// another.
int32_t stateSendPasv(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t statePasvReply(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateAwaitDataConnected(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateSendPort(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t statePortReply(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateArmAccept(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateAccept(ChannelRecord& record) { return errorExit(record, 0, -6); }

}  // namespace xfr
