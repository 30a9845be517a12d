// Placeholder states: replaced by the real operation.
#include "ftp/driver.h"
#include "ftp/states.h"

namespace xfr {

int32_t stateSendCwd(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateCwdReply(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateSendPwd(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t statePwdReply(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateSendDele(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateDeleReply(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateSendSize(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateSizeReply(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateSendMdtm(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateMdtmReply(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateSendRmd(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateRmdReply(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateSendMkd(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateMkdReply(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateSendType(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateTypeReply(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateSendRawCommand(ChannelRecord& record) { return errorExit(record, 0, -6); }
int32_t stateRawCommandReply(ChannelRecord& record) { return errorExit(record, 0, -6); }

}  // namespace xfr
