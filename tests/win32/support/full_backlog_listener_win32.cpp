// FullBacklogListener on Windows Sockets: a listener with a backlog of 0,
// filled by connects until one stays unanswered. Under Wine the sockets are
// the host's, whose queue of a backlog-0 listener holds one connection.
#include "support/full_backlog_listener.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <utility>

#include "support/test_sockets_native.h"

namespace xfr::test {

FullBacklogListener::FullBacklogListener() : FullBacklogListener("127.0.0.1", 0) {}

FullBacklogListener::FullBacklogListener(const std::string& host, uint16_t port) {
    std::string error;
    listener_ = listenOn(host, port, error);
    const SOCKET listener = static_cast<SOCKET>(static_cast<unsigned>(listener_.get()));
    if (!listener_ || listen(listener, 0) != 0) return;
    port_ = localPort(listener_.get());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    if (InetPtonA(AF_INET, host.c_str(), &address.sin_addr) != 1) return;
    // Connect until one stays unanswered: the queue is then full.
    for (int i = 0; i < 16 && !full_; ++i) {
        Fd filler = native::newSocket(native::Family::V4, error);
        if (!filler) return;
        const SOCKET s = static_cast<SOCKET>(static_cast<unsigned>(filler.get()));
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
        full_ = waitFor(filler.get(), POLLOUT, deadlineIn(300)) == WaitResult::TimedOut;
        fillers_.push_back(std::move(filler));
    }
}

}  // namespace xfr::test
