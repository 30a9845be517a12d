#!/usr/bin/env python3
"""Writes the tables of docs/errors.md from the code lists of the sources.

The library codes come from XFR_ERROR_LIST in include/xfr32.h, the network
codes from XFR_NETWORK_ERROR_LIST in platform/network_errors.h, their public
constants from enum XfrNetworkCode in include/xfr32.h, and the POSIX errno
values behind each network code from platform/posix/socket_errors.cpp. Only
the text between the "generated" markers of errors.md is replaced.

    docs/gen_error_codes.py          rewrites the tables
    docs/gen_error_codes.py --check  fails when they are not what the sources give
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
HEADER = ROOT / "include" / "xfr32.h"
NETWORK_LIST = ROOT / "platform" / "network_errors.h"
POSIX_ERRORS = ROOT / "platform" / "posix" / "socket_errors.cpp"
PAGE = ROOT / "docs" / "errors.md"

ENTRY = re.compile(r'X\((-?\d+),\s*(\w+),\s*"((?:[^"\\]|\\.)*)"\)')
# code, constant, Windows Sockets name, text
NETWORK_ENTRY = re.compile(r'X\((-\d+),\s*(\w+),\s*(\w+),\s*"((?:[^"\\]|\\.)*)"\)')

# When each library code is returned. A code added to the header without a
# line here stops the generator, so the page cannot fall behind.
WHEN = {
    "XFR_SOCKET_CLOSED": "The server closed the control connection (or a receive on it failed) while a "
                         "reply was awaited; the control connection was found unusable at the end of a "
                         "transfer or listing; a command or block could not be sent because the socket never "
                         "became writable; "
                         "`xfrClose` after `xfrIsConnected` found the connection gone. Also the \"not found\" "
                         "result of `xfrErrorText` and of the four parameter functions for an unknown code.",
    "XFR_ALREADY_ATTACHED": "`xfrAttach` while the library is attached.",
    "XFR_BAD_STATUS_FLAG": "Not returned by any exported function.",
    "XFR_NO_MEMORY": "`xfrAttach` could not obtain a channel's memory; the library stays not attached.",
    "XFR_CANNOT_COMPLY": "`xfrSetLocalDir` cannot create a file in the directory (or the name is too long); "
                         "the server name resolves to fewer addresses than `XFR_SET_HOST_ADDRESS_INDEX` asks "
                         "for; `XFR_GET_LOCAL_IP` without a readable local address; `XFR_SET_LOCAL_ADDRESS` "
                         "with text that is no dotted address; `xfrToInteger` with a negative offset or "
                         "count; a size of 2 GiB or more from `xfrGetFileSize` or `xfrGetLocalFSize`.",
    "XFR_CANNOT_CREATE_SOCKET": "Written to the log when a socket cannot be created; the operation "
                                "returns -10.",
    "XFR_CHANNEL_RANGE": "A channel number outside 0 to the attached count - 1; `xfrAttach` with a count "
                         "outside 0 to 32.",
    "XFR_CONNECT_ERROR": "Written to the log when `xfrHello` cannot send NOOP (the function returns the "
                         "send result). Its text carries the channel's last reply line.",
    "XFR_INVALID_SOCKET": "A control, data or listening socket could not be created.",
    "XFR_WINSOCK_BLOCKING": "Not returned by any operation.",
    "XFR_NO_HOST_NAME": "The local host name is empty; only the connect log shows it.",
    "XFR_SERVER_NOT_FOUND": "Not returned by any operation.",
    "XFR_NO_SOCKADDR": "Not returned by any operation.",
    "XFR_NOT_ATTACHED": "Any function that takes a channel, before `xfrAttach`, after `xfrRelease`, or "
                        "after `xfrAttach(0, ...)`.",
    "XFR_BAD_SERVER_NAME": "Not returned by any operation.",
    "XFR_NO_PASSWORD": "`xfrConnect` with a null password (an empty one is allowed).",
    "XFR_SERVER_ERROR": "The server answered with a reply code at or above the error level (400 unless "
                        "`XFR_SET_ERROR_REPLY_LEVEL` says otherwise). Its text carries the reply line. A reply "
                        "line opens with three digits, the first 1 to 5, then a space, a hyphen or the line's "
                        "end; any other line is text inside a reply and neither ends it nor makes it an error.",
    "XFR_NO_SERVER": "`xfrConnect` with a null server name.",
    "XFR_READ_ERROR": "Written to the log when a receive on the data connection of a download or listing "
                      "fails (the server reset the connection: the data is not whole, whatever the "
                      "server replies); the operation returns the network code (-10054, "
                      "`XFR_CONNECTION_RESET`, for a reset). Returned itself when a protected data connection "
                      "ends without the server's close_notify (a truncation, `XFR_GET_TLS_FAILURE` names it) or "
                      "its TLS link fails; the session stays open then.",
    "XFR_WRITE_ERROR": "Written to the log when a command or data block cannot be sent; the operation "
                       "returns the send result (-1 or a network code).",
    "XFR_TIMED_OUT": "A wait passed its limit: the connect wait, the response wait, the transfer wait or "
                     "the data wait.",
    "XFR_NO_USER": "`xfrConnect` with a null user name.",
    "XFR_BAD_MODE": "`xfrSetMode` with a character other than 'A' or 'B'.",
    "XFR_LISTEN_ERROR": "Written to the log when an active-mode listening socket cannot be opened (the "
                        "operation returns the network code); returned by `xfrConnect` when the new "
                        "connection's local address cannot be read.",
    "XFR_NO_LISTENER_RESPONSE": "Not returned by any operation.",
    "XFR_ACCEPT_TIMEOUT": "Not returned by any operation (an accept that never comes ends with -22).",
    "XFR_CANNOT_OPEN": "A local file cannot be opened: `xfrPutFile` at once, a download once the server "
                       "has accepted RETR.",
    "XFR_FILE_IO": "Writing a downloaded block or reading a block to upload failed (an upload then "
                   "resets its data connection); the downloaded file could not be closed (the file "
                   "system may have lost its end); `xfrGetLocalFList` cannot search the local directory.",
    "XFR_NO_PASV_PORT": "The reply to PASV holds no port.",
    "XFR_NOT_COMPLETED": "Two replies in a row after the data of a transfer or listing brought neither "
                         "226 nor 250.",
    "XFR_LIST_OVERFLOW": "A listing did not fit into the caller's buffer (`xfrGetList`, "
                         "`xfrGetDirFiles`); `xfrErrorText` replacing a text with one of 0 or more than 60 "
                         "characters.",
    "XFR_NO_GREETING": "The server closed the new connection without a greeting line.",
    "XFR_PORT_RANGE": "`XFR_SET_MIN_DATA_PORT` or `XFR_SET_MAX_DATA_PORT` outside 1024 to 65535.",
    "XFR_BUFFER_SMALL": "`xfrGetFileTime` with a buffer under 16 bytes; a null buffer for "
                        "`xfrGetLocalFList` or the batch transfers; a listing argument longer than 255 "
                        "characters.",
    "XFR_TLS_NOT_BUILT": "A TLS parameter (610 to 639) of a library built without TLS (`-DXFR_TLS=OFF`, "
                         "and XFR32.DLL for now); only `XFR_SET_TLS_MODE` to `XFR_TLS_OFF` is taken.",
    "XFR_TLS_REFUSED": "`xfrConnect` with `XFR_TLS_EXPLICIT` when the server answers AUTH TLS with anything "
                       "but 2xx. USER and PASS are not sent.",
    "XFR_TLS_HANDSHAKE": "The control connection's TLS handshake failed (the server spoke no TLS, no common "
                         "version or cipher, the connection closed); the control connection is closed. "
                         "`XFR_GET_TLS_FAILURE` and the log give OpenSSL's reason.",
    "XFR_TLS_UNTRUSTED": "The server's certificate does not verify against the CA file, directory or system "
                         "store (self-signed, unknown CA, expired). The log names the verifier's reason.",
    "XFR_TLS_HOST_MISMATCH": "The server's certificate verifies but names neither the server name nor the "
                             "address given to `xfrConnect`.",
    "XFR_TLS_DATA_NOT_PROTECTED": "Under PROT P a data connection did not answer the TLS handshake (it sent "
                                  "plain bytes or closed); nothing it sent is kept.",
    "XFR_TLS_PROT_REFUSED": "The server refused PBSZ or PROT before the first data connection of a "
                            "protected session; the transfer or listing does not start.",
    "XFR_TLS_SETUP": "The CA file or directory, client certificate or key cannot be loaded when TLS starts "
                     "(the connect fails before USER).",
}


# The name look-up's results (platform/posix/resolver.cpp), by constant.
RESOLVER = {"kHostNotFound": "EAI_NONAME", "kTryAgain": "EAI_AGAIN", "kNoRecovery": "EAI_FAIL",
            "kNoData": "EAI_NODATA, EAI_ADDRFAMILY"}


def list_text(text, list_name):
    start = text.index(f"#define {list_name}(X)")
    return text[start:text.index("\n\n", start)]


def unescape(body):
    return bytes(body, "utf-8").decode("unicode_escape")


def entries(text, list_name):
    return [(int(code), name, unescape(body))
            for code, name, body in ENTRY.findall(list_text(text, list_name))]


def network_entries():
    found = NETWORK_ENTRY.findall(list_text(NETWORK_LIST.read_text(), "XFR_NETWORK_ERROR_LIST"))
    return [(int(code), constant, winsock, unescape(body)) for code, constant, winsock, body in found]


def public_network_names(codes):
    """Network code -> its constant in the public header."""
    header = HEADER.read_text()
    start = header.index("enum XfrNetworkCode {")
    body = header[start:header.index("};", start)]
    names = {}
    for name, code in re.findall(r"(XFR_\w+)\s*=\s*(-\d+)", body):
        if int(code) not in codes:
            raise SystemExit(f"{name} ({code}) of include/xfr32.h is not in XFR_NETWORK_ERROR_LIST")
        names[int(code)] = name
    return names


def errno_names():
    """Constant of a network code -> the errno names the POSIX layer maps to it."""
    names = {}
    for name, constant in re.findall(r"\{(E\w+),\s*E::(\w+)\}", POSIX_ERRORS.read_text()):
        names.setdefault(constant, [])
        if name not in names[constant]:
            names[constant].append(name)
    return names


def cell(text):
    return text.replace("|", "\\|")


def library_table():
    rows = ["| Code | Constant | Text | When |", "|---:|---|---|---|"]
    for code, name, text in entries(HEADER.read_text(), "XFR_ERROR_LIST"):
        if name not in WHEN:
            raise SystemExit(f"{name} has no line in WHEN of docs/gen_error_codes.py")
        rows.append(f'| {code} | `{name}` | "{cell(text)}" | {WHEN[name]} |')
    return "\n".join(rows)


def network_table():
    network = network_entries()
    constants = {constant for _, constant, _, _ in network}
    errnos = errno_names()
    for constant in list(errnos) + list(RESOLVER):
        if constant not in constants:
            raise SystemExit(f"{constant} is not in XFR_NETWORK_ERROR_LIST")
    public = public_network_names({code for code, _, _, _ in network})
    rows = ["| Code | Constant | Windows Sockets name | Text | From POSIX errno |", "|---:|---|---|---|---|"]
    for code, constant, winsock, text in network:
        posix = ", ".join(errnos.get(constant, [])) or RESOLVER.get(constant, "-")
        name = f"`{public[code]}`" if code in public else ""
        rows.append(f'| {code} | {name} | {winsock} | "{cell(text)}" | {posix} |')
    return "\n".join(rows)


def replace(page, marker, table):
    begin = f"<!-- begin generated: {marker} -->"
    end = f"<!-- end generated: {marker} -->"
    head, rest = page.split(begin)
    _, tail = rest.split(end)
    return f"{head}{begin}\n{table}\n{end}{tail}"


def main(argv):
    page = PAGE.read_text()
    new = replace(replace(page, "library codes", library_table()), "network codes", network_table())
    if "--check" in argv:
        if new != page:
            print("docs/errors.md is out of date: run docs/gen_error_codes.py", file=sys.stderr)
            return 1
        print("docs/errors.md matches the code lists")
        return 0
    PAGE.write_text(new)
    print("wrote docs/errors.md")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
