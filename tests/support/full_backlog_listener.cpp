/*
 * Connects to its own IPv4 loopback listener, accepting none of the connections, until one gets no
 * answer within 300 ms. The listener and these connections are kept as members, so the queue stays
 * full while the object lives.
 */
#include "support/full_backlog_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <utility>

namespace xfr::test {

FullBacklogListener::FullBacklogListener() : FullBacklogListener("127.0.0.1", 0) {}

FullBacklogListener::FullBacklogListener(const std::string& host, uint16_t port) {
    std::string error;
    listener_ = listenOn(host, port, error);
    if (!listener_ || ::listen(listener_.get(), 0) != 0) return;
    port_ = localPort(listener_.get());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return;
    // Connect until one stays unanswered: the queue is then full.
    for (int i = 0; i < 16 && !full_; ++i) {
        Fd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        pollfd entry{filler.get(), POLLOUT, 0};
        // poll gives 0 only on a timeout; a connect that succeeds or is refused makes the
        // descriptor ready.
        full_ = ::poll(&entry, 1, 300) == 0;
        fillers_.push_back(std::move(filler));
    }
}

}  // namespace xfr::test
