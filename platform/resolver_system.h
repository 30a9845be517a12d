// getaddrinfo's hints and answers for the library's resolver, for POSIX and
// Windows Sockets alike. Included by a platform's resolver after its system
// headers (netdb.h, ws2tcpip.h).
#pragma once

#include <cstring>

#include "platform/socket_address_system.h"

namespace xfr::platform::native {

// The getaddrinfo hints of a look-up in the family (0: both); false for a
// family the library does not know.
inline bool resolverHints(uint16_t family, addrinfo& hints) {
    hints = addrinfo{};
    hints.ai_family = family == 0 ? AF_UNSPEC : systemFamily(family);
    hints.ai_socktype = SOCK_STREAM;
    return hints.ai_family >= 0;
}

// The addresses of getaddrinfo's list, each once (a resolver may list one
// more than once), at most maxAddresses; the count.
inline int32_t collectAddresses(const addrinfo* list, SocketAddress* addresses, int32_t maxAddresses) {
    int32_t count = 0;
    for (const addrinfo* entry = list; entry != nullptr && count < maxAddresses; entry = entry->ai_next) {
        if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) || entry->ai_addr == nullptr) continue;
        SocketAddress address;
        fromSystem(entry->ai_addr, address);
        bool listed = false;
        for (int32_t i = 0; i < count && !listed; ++i) {
            listed = addresses[i].family == address.family && addresses[i].address == address.address &&
                     std::memcmp(addresses[i].address6, address.address6, sizeof address.address6) == 0;
        }
        if (!listed) addresses[count++] = address;
    }
    return count;
}

}  // namespace xfr::platform::native
