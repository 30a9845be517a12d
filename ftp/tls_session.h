// Where FTP over TLS joins the session and the data connections. With TLS
// off each of these is the plain path: the state it names is the one the
// session always went to.
#pragma once

#include "core/channel.h"
#include "ftp/states.h"

namespace xfr {

// After the connect: the greeting, or in implicit mode the handshake first.
State afterConnect(const ChannelRecord& record);
// After the greeting: USER, or AUTH TLS first in explicit mode.
State afterGreeting(const ChannelRecord& record);
// Before the first data connection of a protected session: PBSZ and PROT.
bool protectionPending(const ChannelRecord& record);
// Once the transfer command is answered: `next`, through the data
// connection's handshake when the data is private.
void enterDataTransfer(ChannelRecord& record, State next);

}  // namespace xfr
