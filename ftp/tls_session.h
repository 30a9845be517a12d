// Where FTP over TLS joins the session and the data connections. With TLS
// off each of these is the plain path: the state it names is the one the
// session always went to.
#pragma once

#include "core/channel.h"
#include "ftp/states.h"

namespace xfr {

// Implicit mode: the handshake comes straight after the connect, before the greeting.
bool implicitTls(const ChannelRecord& record);
// Explicit mode: AUTH TLS comes after the greeting, before USER.
bool explicitTls(const ChannelRecord& record);
// Before the first data connection of a protected session: PBSZ and PROT.
bool protectionPending(const ChannelRecord& record);
// Once the transfer command is answered: `next`, through the data
// connection's handshake when the data is private.
void enterDataTransfer(ChannelRecord& record, State next);
// enterDataTransfer for the receives of a download or listing: a plain data
// connection's socket becomes non-blocking for them first; a protected one
// keeps its blocking socket for the handshake.
void enterDataReceive(ChannelRecord& record, State next);
// Whether the data connections of this session go through TLS (PROT P).
bool dataProtected(const ChannelRecord& record);

}  // namespace xfr
