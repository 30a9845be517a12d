#include "platform/win32/socket_errors.h"

#include "platform/network_errors.h"
#include "platform/win32/windows_api.h"

namespace xfr::platform::win32 {

namespace {

// Here a network code is -WSAGetLastError() as it stands: the list's numbers
// must be those of the Windows headers.
#define XFR_CHECK_WINSOCK_NUMBER_(code, constant, winsockName, text) \
    static_assert((code) == -(winsockName), #winsockName " is not " #code);
XFR_NETWORK_ERROR_LIST(XFR_CHECK_WINSOCK_NUMBER_)
#undef XFR_CHECK_WINSOCK_NUMBER_

}  // namespace

int32_t lastSocketError() {
    const int error = WSAGetLastError();
    return error > 0 ? -error : NetError::kNetworkDown;
}

}  // namespace xfr::platform::win32
