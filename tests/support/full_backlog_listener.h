// A listener on 127.0.0.1 whose backlog is full: the system drops the SYN of
// a further connect, which then never completes, as with a host that does
// not answer, without any traffic leaving the machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/test_sockets.h"

namespace xfr::test {

class FullBacklogListener {
public:
    FullBacklogListener();
    // On an IPv4 loopback address and port of the caller's choice (port 0:
    // the system's), e.g. 127.0.0.2 beside a server on 127.0.0.1.
    FullBacklogListener(const std::string& host, uint16_t port);
    // Whether a connect stayed unanswered, so that the queue is full.
    bool full() const { return full_; }
    uint16_t port() const { return port_; }  // 0 when no listener could be made

private:
    Fd listener_;
    std::vector<Fd> fillers_;
    uint16_t port_ = 0;
    bool full_ = false;
};

}  // namespace xfr::test
