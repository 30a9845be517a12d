#include "platform/win32/socket_errors.h"

#include "platform/win32/windows_api.h"

namespace xfr::platform::win32 {

namespace {
constexpr int32_t kNetworkDown = 10050;
}  // namespace

int32_t lastSocketError() {
    const int error = WSAGetLastError();
    return error > 0 ? -error : -kNetworkDown;
}

}  // namespace xfr::platform::win32
