// What the system's Schannel offers a TLS client, for the decision whether
// XFR32.DLL can take its TLS record layer from it (schannel_probe.sh runs it
// under Wine against openssl s_server). Not part of the library or the suites.
//
//   schannel_probe.exe PORT NAME CA_FILE|- PROTOCOLS
//
// Makes two connections to 127.0.0.1:PORT with one credential, each a
// non-blocking handshake (AcquireCredentialsHandleA with manual certificate
// validation, InitializeSecurityContextA repeated as bytes arrive), asks the
// server's -www page over EncryptMessage/DecryptMessage and prints what it
// learnt as KEY=VALUE lines.
#define SECURITY_WIN32
#include <winsock2.h>
#include <windows.h>
#include <security.h>
#include <schannel.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// ISC_REQ_ALLOCATE_MEMORY makes Schannel allocate the output tokens, which is why handshake()
// hands them to FreeContextBuffer. ISC_REQ_STREAM selects the stream form, with a header and
// trailer around each record.
constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR;
// Used in two ways: as the select timeout in readable(), and as the number of tries in sendAll(),
// which sleeps about a millisecond after each one that sends nothing.
constexpr int kWaitMs = 5000;
constexpr DWORD kIgnoreUnknownCa = 0x100;  // SECURITY_FLAG_IGNORE_UNKNOWN_CA of wininet.h

void report(const char* key, const char* format, ...) {
    std::printf("%s=", key);
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::printf("\n");
}

// State of one connection, filled in order: dial() sets the socket, handshake() the context,
// describe() the sizes, and receiveAll() the plaintext and the last two fields.
struct Link {
    SOCKET socket = INVALID_SOCKET;
    CtxtHandle context{};
    SecPkgContext_StreamSizes sizes{};
    // Received bytes not yet consumed, always starting at index 0. Handshake and decryption share
    // it, because application data may arrive right behind the last handshake message.
    char incoming[1 << 16];
    int incomingLength = 0;
    std::string plaintext;
    // Result of the last complete record; an incomplete one does not overwrite it.
    SECURITY_STATUS lastDecrypt = SEC_E_OK;
    unsigned long lastDecryptBytes = 0;
};

// Connects while the socket still blocks and only then makes it non-blocking, so connect never
// reports WSAEWOULDBLOCK.
bool dial(Link& link, int port) {
    link.socket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(link.socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    u_long nonBlocking = 1;
    return ioctlsocket(link.socket, FIONBIO, &nonBlocking) == 0;
}

bool readable(SOCKET socket) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    timeval wait{kWaitMs / 1000, 0};
    // Winsock ignores the first argument, hence the 0. A connection closed by the peer counts as
    // readable too; recv then returns 0.
    return select(0, &set, nullptr, nullptr, &wait) == 1;
}

// Sends the rest after a partial send and pauses when the socket's buffer is full. Running out of
// tries with bytes left gives false, as does any error other than WSAEWOULDBLOCK.
bool sendAll(SOCKET socket, const char* bytes, int length) {
    for (int tries = 0; length > 0 && tries < kWaitMs; ++tries) {
        const int sent = send(socket, bytes, length, 0);
        if (sent < 0 && WSAGetLastError() != WSAEWOULDBLOCK) return false;
        if (sent > 0) {
            bytes += sent;
            length -= sent;
        } else {
            Sleep(1);
        }
    }
    return length == 0;
}

// Bytes from the socket onto what is held: false when the peer closed or is silent.
bool receiveMore(Link& link) {
    if (!readable(link.socket)) return false;
    // Appends behind the bytes already held, so that a record split over several reads comes
    // together in one piece.
    const int received = recv(link.socket, link.incoming + link.incomingLength,
                              static_cast<int>(sizeof link.incoming) - link.incomingLength, 0);
    if (received <= 0) return false;
    link.incomingLength += received;
    return true;
}

// Feeds the server's bytes to Schannel and sends back its tokens until it reports something other
// than "continue" or "incomplete". That status is returned. SEC_E_INTERNAL_ERROR also stands for a
// failed send, a silent or closed peer, or 100 passes without a result.
SECURITY_STATUS handshake(Link& link, CredHandle& credential, const char* name) {
    bool first = true;
    for (int pass = 0; pass < 100; ++pass) {
        // Built anew in each pass, since the call overwrites types and sizes. The empty second
        // buffer is where Schannel reports bytes it did not use.
        SecBuffer input[2] = {{static_cast<unsigned long>(link.incomingLength), SECBUFFER_TOKEN, link.incoming},
                              {0, SECBUFFER_EMPTY, nullptr}};
        SecBuffer output[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc inputs{SECBUFFER_VERSION, 2, input}, outputs{SECBUFFER_VERSION, 1, output};
        ULONG attributes = 0;
        // The first call has no context and no input; it creates the context and yields the
        // opening token. Later calls pass that context back in together with the received bytes.
        const SECURITY_STATUS status = InitializeSecurityContextA(
            &credential, first ? nullptr : &link.context, const_cast<char*>(name), kContextFlags, 0, 0,
            first ? nullptr : &inputs, 0, first ? &link.context : nullptr, &outputs, &attributes, nullptr);
        first = false;
        // Sent before the status is examined, because a token can also come with the final success
        // or with an error, as an alert.
        if (output[0].pvBuffer != nullptr) {
            const bool sent = sendAll(link.socket, static_cast<char*>(output[0].pvBuffer),
                                      static_cast<int>(output[0].cbBuffer));
            FreeContextBuffer(output[0].pvBuffer);
            if (!sent) return SEC_E_INTERNAL_ERROR;
        }
        // For an incomplete message nothing was consumed, so the held bytes stay and more are
        // appended to them.
        if (status != SEC_E_INCOMPLETE_MESSAGE) {
            // Unused bytes are the tail of the input. With 1000 held and 200 extra, bytes 800 to
            // 999 move to the front and the length becomes 200. The ranges may overlap, hence
            // memmove.
            const int extra = input[1].BufferType == SECBUFFER_EXTRA ? static_cast<int>(input[1].cbBuffer) : 0;
            std::memmove(link.incoming, link.incoming + link.incomingLength - extra, extra);
            link.incomingLength = extra;
            // On SEC_E_OK any extra bytes are already application data and stay in incoming for
            // receiveAll().
            if (status != SEC_I_CONTINUE_NEEDED) return status;
            // The rest may hold a whole further message, so it is tried first; waiting on the
            // socket could time out although nothing more is due.
            if (extra > 0) continue;
        }
        if (!receiveMore(link)) return SEC_E_INTERNAL_ERROR;
    }
    return SEC_E_INTERNAL_ERROR;
}

// Encrypts in place, so the text is copied to where the record's data belongs, with room for the
// header in front and the trailer behind. describe() must have filled link.sizes before, and
// header, text and trailer together have to fit into record.
bool encryptAndSend(Link& link, const char* text) {
    char record[1 << 15];
    const unsigned long length = static_cast<unsigned long>(std::strlen(text));
    std::memcpy(record + link.sizes.cbHeader, text, length);
    SecBuffer buffers[4] = {{link.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record},
                            {length, SECBUFFER_DATA, record + link.sizes.cbHeader},
                            {link.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record + link.sizes.cbHeader + length},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
    if (EncryptMessage(&link.context, 0, &description, 0) != SEC_E_OK) return false;
    // The sizes are read back after the call, since the trailer can turn out shorter than the room
    // kept for it. The three parts lie next to each other, so one send covers them.
    return sendAll(link.socket, record, static_cast<int>(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer));
}

// Decrypts until the peer closes; the status and plaintext size of the last
// record tell how the close_notify alert is reported.
void receiveAll(Link& link) {
    for (int pass = 0; pass < 1000; ++pass) {
        // Bytes left over from the handshake are decrypted before the socket is read for the first
        // time.
        if (link.incomingLength > 0) {
            // DecryptMessage works in place and relabels these four buffers, so the plaintext and
            // any leftover are found by type below, not by position.
            SecBuffer buffers[4] = {{static_cast<unsigned long>(link.incomingLength), SECBUFFER_DATA, link.incoming},
                                    {0, SECBUFFER_EMPTY, nullptr}, {0, SECBUFFER_EMPTY, nullptr},
                                    {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
            const SECURITY_STATUS status = DecryptMessage(&link.context, &description, 0, nullptr);
            if (status != SEC_E_INCOMPLETE_MESSAGE) {
                link.lastDecrypt = status;
                link.lastDecryptBytes = 0;
                int extra = 0;
                const char* extraBytes = nullptr;
                for (const SecBuffer& buffer : buffers) {
                    if (buffer.BufferType == SECBUFFER_DATA) {
                        link.plaintext.append(static_cast<char*>(buffer.pvBuffer), buffer.cbBuffer);
                        link.lastDecryptBytes = buffer.cbBuffer;
                    } else if (buffer.BufferType == SECBUFFER_EXTRA) {
                        extra = static_cast<int>(buffer.cbBuffer);
                        extraBytes = static_cast<char*>(buffer.pvBuffer);
                    }
                }
                // Only these two statuses let the reading go on. Any other, such as
                // SEC_I_CONTEXT_EXPIRED for a close_notify, ends it and stays in lastDecrypt for
                // main() to print.
                if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) return;
                // Without extra bytes the length is 0, and the buffer itself stands in as source
                // because memmove must not be given a null pointer.
                std::memmove(link.incoming, extraBytes != nullptr ? extraBytes : link.incoming, extra);
                link.incomingLength = extra;
                if (extra > 0) continue;
            }
        }
        if (!receiveMore(link)) return;
    }
}

// Cuts from the first match to the end of its line: in "x\nNew, TLS\ny" the match is at 2 and the
// newline at 10, so 8 characters, "New, TLS", are returned. Without a newline substr clamps the
// count and gives the rest of the page.
std::string pageLine(const std::string& page, const char* start) {
    const size_t at = page.find(start);
    if (at == std::string::npos) return "(none)";
    return page.substr(at, page.find('\n', at) - at);
}

// Null means the file could not be opened or decoded. The caller owns the returned context, which
// holds its own copy of the encoding, so the local buffer may go.
PCCERT_CONTEXT loadPem(const char* path) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return nullptr;
    char text[8192];
    const size_t length = std::fread(text, 1, sizeof text, file);
    std::fclose(file);
    BYTE der[8192];
    // Goes in as the capacity of der and comes back as the number of bytes decoded.
    DWORD derLength = sizeof der;
    if (!CryptStringToBinaryA(text, static_cast<DWORD>(length), CRYPT_STRING_BASE64HEADER, der, &derLength,
                              nullptr, nullptr)) {
        return nullptr;
    }
    return CertCreateCertificateContext(X509_ASN_ENCODING, der, derLength);
}

// The server's chain built with the CA file as an extra store, and the SSL
// policy's verdict on it for the name.
void verifyPeer(Link& link, const char* caFile, const char* name) {
    PCCERT_CONTEXT peer = nullptr;
    SECURITY_STATUS status = QueryContextAttributesA(&link.context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &peer);
    report("remote_cert", "0x%08lx", static_cast<unsigned long>(status));
    if (status != SEC_E_OK) return;
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT ca = caFile != nullptr ? loadPem(caFile) : nullptr;
    // The extra store only offers certificates for building the chain; it does not make the CA
    // trusted. A private CA therefore still shows up as an untrusted root in chain_status.
    if (ca != nullptr) CertAddCertificateContextToStore(extra, ca, CERT_STORE_ADD_ALWAYS, nullptr);
    CERT_CHAIN_PARA parameters{};
    parameters.cbSize = sizeof parameters;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, peer, nullptr, extra, &parameters, 0, nullptr, &chain)) {
        report("chain", "failed %lu", GetLastError());
        return;
    }
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    // Elements run from the server's certificate upwards, so the last one is the root, or the
    // furthest issuer that was found.
    const PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    const bool rootIsCa = ca != nullptr && CertCompareCertificate(X509_ASN_ENCODING, root->pCertInfo, ca->pCertInfo);
    report("chain_status", "0x%lx", chain->TrustStatus.dwErrorStatus);
    report("chain_root_is_ca_file", "%d", rootIsCa ? 1 : 0);
    wchar_t wideName[256];
    MultiByteToWideChar(CP_ACP, 0, name, -1, wideName, 256);
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = wideName;
    // The unknown CA is forgiven only if the chain ends in the given CA file. The policy's other
    // checks, such as the name and the validity period, still count.
    ssl.fdwChecks = rootIsCa ? kIgnoreUnknownCa : 0;
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS verdict{};
    verdict.cbSize = sizeof verdict;
    CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &verdict);
    // 0 means the policy accepted the chain for this name; otherwise it is the error code of the
    // check that failed.
    report("ssl_policy", "0x%08lx", verdict.dwError);
    CertFreeCertificateChain(chain);
    if (ca != nullptr) CertFreeCertificateContext(ca);
    CertFreeCertificateContext(peer);
    CertCloseStore(extra, 0);
}

// Needs a finished handshake and must run before encryptAndSend(), as its last query supplies the
// record sizes. The structures start zeroed, so a failed query prints zeros or an empty name next
// to its status.
void describe(Link& link, const char* prefix) {
    std::string key = prefix;
    SecPkgContext_ConnectionInfo connection{};
    SECURITY_STATUS status = QueryContextAttributesA(&link.context, SECPKG_ATTR_CONNECTION_INFO, &connection);
    report((key + "protocol").c_str(), "0x%lx (status 0x%08lx)", connection.dwProtocol, static_cast<unsigned long>(status));
    SecPkgContext_CipherInfo cipher{};
    // Read by the query as input: it says which layout of the structure the caller expects.
    cipher.dwVersion = SECPKGCONTEXT_CIPHERINFO_V1;
    status = QueryContextAttributesA(&link.context, SECPKG_ATTR_CIPHER_INFO, &cipher);
    char suite[128] = "";
    WideCharToMultiByte(CP_ACP, 0, cipher.szCipherSuite, -1, suite, sizeof suite, nullptr, nullptr);
    report((key + "cipher_info").c_str(), "%s (status 0x%08lx)", suite, static_cast<unsigned long>(status));
    SecPkgContext_SessionInfo session{};
    status = QueryContextAttributesA(&link.context, SECPKG_ATTR_SESSION_INFO, &session);
    // The flags tell whether the session was resumed, which is of interest for the second
    // connection.
    report((key + "session_info").c_str(), "flags 0x%lx (status 0x%08lx)", session.dwFlags,
           static_cast<unsigned long>(status));
    QueryContextAttributesA(&link.context, SECPKG_ATTR_STREAM_SIZES, &link.sizes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: schannel_probe PORT NAME CA_FILE|- PROTOCOLS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const char* name = argv[2];
    const char* caFile = std::strcmp(argv[3], "-") != 0 ? argv[3] : nullptr;
    WSADATA winsock;
    WSAStartup(MAKEWORD(2, 2), &winsock);

    SCHANNEL_CRED settings{};
    settings.dwVersion = SCHANNEL_CRED_VERSION;
    // Base 0 takes the mask in hexadecimal as well as decimal: "0x800" and "2048" give the same
    // value.
    settings.grbitEnabledProtocols = std::strtoul(argv[4], nullptr, 0);
    // No client certificate is picked by default, and Schannel leaves the judgement of the
    // server's certificate to the program, which is what verifyPeer() prints.
    settings.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    CredHandle credential{};
    const SECURITY_STATUS acquired = AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A),
                                                               SECPKG_CRED_OUTBOUND, nullptr, &settings, nullptr,
                                                               nullptr, &credential, nullptr);
    report("acquire", "0x%08lx", static_cast<unsigned long>(acquired));
    if (acquired != SEC_E_OK) return 1;

    // The second connection, with the same credential and name, is where
    // Schannel would resume the first one's session.
    for (const char* prefix : {"first_", "second_"}) {
        // Static because each Link carries a 64 KiB buffer, which is much for the stack.
        static Link links[2];
        Link& link = links[prefix[0] == 's' ? 1 : 0];
        if (!dial(link, port)) {
            report((std::string(prefix) + "connect").c_str(), "failed %d", WSAGetLastError());
            return 1;
        }
        const SECURITY_STATUS status = handshake(link, credential, name);
        report((std::string(prefix) + "handshake").c_str(), "0x%08lx", static_cast<unsigned long>(status));
        if (status != SEC_E_OK) return 1;
        describe(link, prefix);
        // The keys printed there carry no prefix, so it runs for one connection only. Its verdict
        // is printed and does not stop the probe.
        if (prefix[0] == 'f') verifyPeer(link, caFile, name);
        // With HTTP/1.0 the server closes the connection after the page, and that close is what
        // ends receiveAll().
        if (!encryptAndSend(link, "GET / HTTP/1.0\r\n\r\n")) return 1;
        receiveAll(link);
        report((std::string(prefix) + "server_says").c_str(), "%s", pageLine(link.plaintext, "New,").c_str());
        // The page names the session as either "New," or "Reused,". For a resumed one the line
        // above prints "(none)" and this one repeats the key with the text found, so a reader of
        // the output must expect server_says twice.
        if (link.plaintext.find("Reused,") != std::string::npos) {
            report((std::string(prefix) + "server_says").c_str(), "%s", pageLine(link.plaintext, "Reused,").c_str());
        }
        report((std::string(prefix) + "last_record").c_str(), "status 0x%08lx, %lu plaintext bytes",
               static_cast<unsigned long>(link.lastDecrypt), link.lastDecryptBytes);
        closesocket(link.socket);
    }
    return 0;
}
