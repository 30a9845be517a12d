// Socket primitives of a channel: create, poll, wait, close; name resolution;
// the local address; the control connect.
#pragma once

#include <cstdint>

#include "core/channel.h"

namespace xfr {

// The three sockets a channel can hold; each kind has its own open count.
enum class SocketKind { Control, Data, Listen };

constexpr int kPollReadable = 1;
constexpr int kPollWritable = 2;
constexpr int kPollException = 3;

// A wait's pause of pause ms: in classic timing a sleep of its whole length;
// otherwise it ends as soon as the socket is ready in the mode.
void pauseOn(platform::SocketHandle socket, int mode, uint32_t pause);
// True when the platform tells that the socket's send queue is empty.
bool sendQueueDrained(platform::SocketHandle socket);

// A new stream socket of the kind, counted; -10 when it cannot be created.
int32_t openSocket(SocketKind kind, uint16_t family = platform::kAddressFamilyInet);
// Nonzero for yes, 0 for no, -4 for a bad mode. Takes no lock.
int32_t pollSocket(platform::SocketHandle socket, int mode);
// 1 readable; 0 on a pending exception or when limit ms ran out.
int32_t waitReadable(platform::SocketHandle socket, uint32_t limit);
int32_t socketAlive(platform::SocketHandle socket);
// 1 writable; 0 when not alive or limit ms ran out. Traces "!" per pause.
int32_t waitWritable(platform::SocketHandle socket, uint32_t limit);
// Whether an idle control connection is still usable: 1 when no exception
// is pending, it is writable and nothing waits to be read; else 0.
int32_t probeConnection(platform::SocketHandle socket);
// Closes the channel's socket of the kind; 1, or the negated close error.
int32_t closeChannelSocket(ChannelRecord& record, uint32_t pause, SocketKind kind);
// Closes the local file of the channel, if any; false when the close failed
// (the file system may have lost what was written: a late quota check, a
// network file system).
bool closeLocalFile(ChannelRecord& record);
// Closes the listening and the data socket, those that are open.
void closeTransferSockets(ChannelRecord& record, uint32_t pause);
// Closes the local file, the listening and the data socket; closeLocalFile's
// result.
bool closeTransfer(ChannelRecord& record, uint32_t pause);

// Makes socket the channel's data socket, with an empty receive queue: bytes
// an abandoned transfer left behind must not end up in the next file.
void useDataSocket(ChannelRecord& record, platform::SocketHandle socket);
// Bounds each blocking send on the socket by the response wait.
void boundSends(platform::SocketHandle socket);
// useDataSocket for a socket that accept made, counted as openSocket counts
// the sockets it creates.
void keepAcceptedDataSocket(ChannelRecord& record, platform::SocketHandle socket);
// Closes a socket that accept made and the channel does not keep: it was
// never counted.
void closeUncountedSocket(platform::SocketHandle socket);

int32_t isDottedAddress(const char* text);
uint32_t parseDottedAddress(const char* text);
// Length written, or 0 (nothing written) when length < 17.
int32_t formatDottedAddress(uint32_t address, char* buffer, int32_t length);

// An IPv6 text of RFC 4291 (hexadecimal groups, one "::", an IPv4 tail),
// length characters of text, into 16 bytes; false for anything else.
bool parseIPv6Text(const char* text, size_t length, uint8_t out[16]);
// Its RFC 5952 text; the length, or 0 (nothing written) when length < kAddressTextSize.
int32_t formatIPv6Text(const uint8_t address[16], char* buffer, int32_t length);
// An IPv6 literal, bare or in brackets ("::1", "[::1]"): its address; false otherwise.
bool readAddressText(const char* text, platform::SocketAddress& out);
// The text of an address of either family; 0 when the buffer is too small.
int32_t formatAddress(const platform::SocketAddress& address, char* buffer, int32_t length);
// Whether two addresses are the same host, their ports aside.
bool sameHost(const platform::SocketAddress& a, const platform::SocketAddress& b);

// Looks up serverName (without brackets) in the families the channel allows
// and sets the address to connect to: the one of the host address index, or
// with index 0 the first, the others tried in turn. 1, or a negative code.
int32_t resolveServer(ChannelRecord& record);
// The addresses of serverName: an address literal of either family as it
// is, a name resolved. 1, or a negative code (-11004 when none is of the
// family the channel allows).
int32_t findServerAddresses(ChannelRecord& record);
// Makes address index of hostAddresses the one the connect goes to.
void useHostAddress(ChannelRecord& record, int32_t index);
// Whether the connect can go on to another address when this one fails.
bool anotherHostAddress(const ChannelRecord& record);
// A non-blocking connect under way whose share of the connect wait has
// passed while another address is left to try.
bool connectAttemptOver(const ChannelRecord& record, uint32_t now);
// The family of the control socket to make before the look-up: IPv6 for an
// IPv6 literal or when the channel allows IPv6 alone, IPv4 otherwise.
uint16_t firstFamilyOf(const ChannelRecord& record);
// The local control address set by XFR_SET_LOCAL_ADDRESS (either family,
// family 0 for none) with the local port; its setter; and the copy a
// connect takes once (record.session.localBind), which the family filter
// and the bind both use.
platform::SocketAddress localControlAddress();
void setLocalControlAddress(const platform::SocketAddress& address);
void takeLocalControlAddress(ChannelRecord& record);
int32_t getLocalHostName(char* buffer, int32_t length);
int32_t readLocalAddress(ChannelRecord& record);
// Binds (when a local address is set) and connects the control socket to
// peerAddress. A blocking connect is bounded by limit: -10060 when it passes.
int32_t connectControl(ChannelRecord& record, uint32_t limit);
// A connect that blocks no longer than limit ms, made non-blocking inside:
// 0, the negated connect error, or -10060 (timed out).
int32_t connectWithin(platform::SocketHandle socket, const platform::SocketAddress& to,
                      uint32_t limit);

}  // namespace xfr
