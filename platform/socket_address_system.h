// Between the library's SocketAddress and the system's sockaddr_in and
// sockaddr_in6, for POSIX sockets and Windows Sockets alike. Included by a
// platform's socket files after their system headers.
#pragma once

#include <cstring>

#include "platform/platform.h"

namespace xfr::platform::native {

// The system's family of one of the library's, or -1.
inline int systemFamily(uint16_t family) {
    if (family == kAddressFamilyInet) return AF_INET;
    if (family == kAddressFamilyInet6) return AF_INET6;
    return -1;
}

// Fills storage with the address; its length, or 0 for an unknown family.
inline int toSystem(const SocketAddress& from, sockaddr_storage& storage) {
    std::memset(&storage, 0, sizeof storage);
    if (from.family == kAddressFamilyInet) {
        auto* inet = reinterpret_cast<sockaddr_in*>(&storage);
        inet->sin_family = AF_INET;
        inet->sin_port = htons(from.port);
        inet->sin_addr.s_addr = htonl(from.address);
        return static_cast<int>(sizeof(sockaddr_in));
    }
    if (from.family == kAddressFamilyInet6) {
        auto* inet6 = reinterpret_cast<sockaddr_in6*>(&storage);
        inet6->sin6_family = AF_INET6;
        inet6->sin6_port = htons(from.port);
        std::memcpy(&inet6->sin6_addr, from.address6, sizeof from.address6);
        inet6->sin6_scope_id = from.scope;
        return static_cast<int>(sizeof(sockaddr_in6));
    }
    return 0;
}

inline void fromSystem(const sockaddr* from, SocketAddress& out) {
    out = SocketAddress{};
    if (from == nullptr) return;
    if (from->sa_family == AF_INET) {
        sockaddr_in inet;
        std::memcpy(&inet, from, sizeof inet);
        out.family = kAddressFamilyInet;
        out.port = ntohs(inet.sin_port);
        out.address = ntohl(inet.sin_addr.s_addr);
    } else if (from->sa_family == AF_INET6) {
        sockaddr_in6 inet6;
        std::memcpy(&inet6, from, sizeof inet6);
        out.family = kAddressFamilyInet6;
        out.port = ntohs(inet6.sin6_port);
        std::memcpy(out.address6, &inet6.sin6_addr, sizeof out.address6);
        out.scope = static_cast<uint32_t>(inet6.sin6_scope_id);
    } else {
        out.family = static_cast<uint16_t>(from->sa_family);
    }
}

}  // namespace xfr::platform::native
