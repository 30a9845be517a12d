// The command line: options, the server, and the commands to run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "script.h"

namespace xfrclient {

enum class ProgressChoice { Auto, Always, Never };

struct ClientSettings {
    bool passive = true;
    bool pipeline = false;  // XFR_SET_PIPELINE on every channel
    int32_t addressFamily = 0;  // XFR_FAMILY_ANY, _IPV4 (-4) or _IPV6 (-6)
    // EPSV and EPRT first, PASV and PORT after the server refuses them;
    // --no-epsv: PASV and PORT alone (IPv6 has the extended commands only).
    bool extendedData = true;
    // FEAT after channel 0's login: for the commands that use what it lists
    // (mirror, ls --machine), so that other runs log in as before.
    bool readFeatures = false;
    bool binary = true;
    bool namesOnly = false;
    bool ignoreCase = false;
    bool quiet = false;
    long timeout = 0;         // seconds; 0: the library's waits
    long connectTimeout = 0;  // seconds; 0: the connect wait of the library
    std::string logFile;
    uint64_t rateLimit = 0;   // bytes a second; 0: none
    ProgressChoice progress = ProgressChoice::Auto;
    int parallel = 1;         // channels for mget, mput and mirror
    int32_t tlsMode = 0;      // XFR_TLS_OFF ... XFR_TLS_IMPLICIT
    std::string caFile;       // --cacert
    bool insecure = false;    // no certificate check
    // Local writes may go through a directory that is a symbolic link
    // inside the target tree (--follow-local-links); off: refused.
    bool followLocalLinks = false;
};

// Who to log in as where, as given; the password is settled later
// (credentials.h).
struct ServerSpec {
    std::string host;
    long port = 0;  // 0: none given, 21
    std::string user;
    bool haveUser = false;
    std::string password;  // from --password or a URL
    bool havePassword = false;
    std::string environmentPassword;  // XFR_PASSWORD, which ranks below ~/.netrc
    bool haveEnvironmentPassword = false;
    std::string startDirectory;  // -C, or the path of the server's URL
    bool implicitTls = false;  // an ftps:// URL named the server
};

struct Invocation {
    ClientSettings settings;
    ServerSpec server;
    std::vector<ScriptCommand> commands;
    bool script = false;  // from -e or -f rather than the command line
    bool done = false;    // --help or --version has been answered
};

// The library keeps the server's name, the user's and the password to this many characters.
constexpr size_t kCredentialMax = 64;

// text as a number from low to high; else UsageError "WHAT must be a number
// from LOW to HIGH: 'TEXT'".
long parseNumber(const char* text, const char* what, long low, long high);

// Reads the environment (XFR_HOST, XFR_PORT, XFR_USER, XFR_PASSWORD) and the
// command line. Throws UsageError.
Invocation parseCommandLine(int argc, char** argv);

extern const char kUsage[];

}  // namespace xfrclient
