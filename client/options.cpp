#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "command_runner.h"
#include "remote_session.h"
#include "status.h"
#include "url.h"
#include "xfr32.h"

namespace xfrclient {

const char kUsage[] =
    "usage: xfr [OPTIONS] COMMAND [ARGUMENTS]\n"
    "       xfr [OPTIONS] -e 'COMMAND; COMMAND ...' [ftp://[USER[:PASSWORD]@]HOST[:PORT]/[DIR/]]\n"
    "       xfr [OPTIONS] -f SCRIPT|- [URL]\n"
    "\n"
    "A server name may be an ftp:// or ftps:// URL wherever a command takes one;\n"
    "its path counts from the login directory, and its scheme, user and password\n"
    "apply also beside -H.\n"
    "\n"
    "Commands:\n";

namespace {

const char kOptionHelp[] =
    "\n"
    "Options:\n"
    "  -H, --host HOST[:PORT]    the server (or XFR_HOST); an IPv6 address bare or as\n"
    "                            [ADDRESS]:PORT\n"
    "      --port PORT           control port (default 21, or XFR_PORT)\n"
    "  -u, --user USER           user name (default anonymous, or XFR_USER, or ~/.netrc)\n"
    "  -p, --password PASS       password; better ~/.netrc, XFR_PASSWORD or the prompt\n"
    "  -e, --execute COMMANDS    run these commands, separated by ';', in one session\n"
    "  -f, --file SCRIPT         run the commands of SCRIPT (- for standard input)\n"
    "  -P, --parallel N          mget, mput and mirror on N channels at once (1 to 32)\n"
    "  -4, --ipv4                IPv4 addresses only\n"
    "  -6, --ipv6                IPv6 addresses only\n"
    "      --passive             passive data connections, EPSV or PASV (default)\n"
    "      --active              active data connections, EPRT or PORT\n"
    "      --no-epsv             PASV and PORT, not EPSV and EPRT (which come first by\n"
    "                            default, PASV and PORT after the server refuses them);\n"
    "                            IPv6 has EPSV and EPRT only\n"
    "      --pipeline            passive: send each transfer's command while its data\n"
    "                            connection is still connecting, and upload data right\n"
    "                            behind STOR (a round trip or two less per file)\n"
    "      --ascii               transfer type ASCII instead of binary\n"
    "      --tls                 FTP over TLS, required: AUTH TLS, login and data in TLS\n"
    "      --tls-try             FTP over TLS when the server offers it, else in the clear\n"
    "      --tls-implicit        TLS from the first byte (default port 990)\n"
    "      --cacert FILE         verify the server against the CA certificates in FILE\n"
    "      --insecure            TLS without checking the server's certificate\n"
    "  -C, --cd DIR              change to this server directory first\n"
    "  -1, --names               ls: names only (NLST)\n"
    "  -i, --ignore-case         mget, mput: letters in PATTERN match either case\n"
    "      --follow-local-links  mget, mirror: write through local directories that are\n"
    "                            symbolic links (refused by default)\n"
    "      --log FILE            write the library's diagnostic log to FILE (FILE.N for\n"
    "                            the further channels of -P)\n"
    "  -t, --timeout SECS        wait for a reply or for data (default 60)\n"
    "      --connect-timeout SECS  connect and log in within SECS\n"
    "      --progress            progress line even when output is not a terminal\n"
    "      --no-progress         no progress line: a summary line per file\n"
    "      --limit-rate RATE     at most RATE bytes a second (suffix K or M)\n"
    "  -q, --quiet               no progress or summary lines\n"
    "  -V, --version             print the library's version\n"
    "  -h, --help                this text\n"
    "\n"
    "Exit status: 0 done, 1 other failure (nothing matched), 2 bad usage,\n"
    "3 no connection (refused, unknown host, time-out), 4 login refused,\n"
    "5 the server refused a file or directory, 6 local file error,\n"
    "7 transfer incomplete (time-out, lost connection, wrong size), 130 interrupted.\n";

constexpr size_t kScriptMax = 16 * 1024 * 1024;

uint64_t parseRate(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    uint64_t factor = 1;
    if (end != text && (*end == 'k' || *end == 'K')) {
        factor = 1024;
        ++end;
    } else if (end != text && (*end == 'm' || *end == 'M')) {
        factor = 1024 * 1024;
        ++end;
    }
    if (errno != 0 || end == text || *end != '\0' || value == 0 || value > (1ULL << 40)) {
        throw UsageError(std::string("--limit-rate must be a positive number of bytes, with K or M: '") + text + "'");
    }
    return value * factor;
}

// The server as -H and the URLs of a run name it. Each URL's scheme, user
// and password apply whether or not -H is given; the host and an explicit
// port must agree with what named them first.
class ServerNames {
public:
    explicit ServerNames(ServerSpec& server) : server_(server) {}

    // -H HOST[:PORT] and --port (0: not given).
    void option(const std::string& host, long hostPort, long portOption) {
        if (hostPort != 0 && portOption != 0 && hostPort != portOption) {
            throw UsageError("-H names port " + std::to_string(hostPort) + ", --port " + std::to_string(portOption));
        }
        if (!host.empty()) {
            host_ = host;
            hostBy_ = "-H";
            server_.host = host;
        }
        port_ = hostPort != 0 ? hostPort : portOption;
        portBy_ = hostPort != 0 ? "-H" : "--port";
    }

    // A URL of -H (by "-H"), of -e or -f (by its text), or of a command;
    // its path becomes the first directory only when `startThere`.
    void url(const std::string& text, bool startThere, const std::string& by) {
        FtpUrl url;
        std::string why;
        if (!parseFtpUrl(text, url, why)) throw UsageError(why);
        const std::string shown = urlForMessages(text);
        if (host_.empty()) {
            host_ = url.host;
            hostBy_ = by.empty() ? "'" + shown + "'" : by;
            server_.host = url.host;
        } else if (!sameHost(host_, url.host)) {
            throw UsageError(hostBy_ == "-H" ? "-H names " + hostForMessages(host_) + ", but '" + shown + "' names " +
                                                   hostForMessages(url.host)
                                             : "one server per run: '" + shown + "' names another than " +
                                                   hostForMessages(host_));
        }
        if (url.port != 0) {
            if (port_ != 0 && port_ != url.port) {
                throw UsageError(portBy_ + " names port " + std::to_string(port_) + ", but '" + shown +
                                 "' names port " + std::to_string(url.port));
            }
            port_ = url.port;
            portBy_ = "'" + shown + "'";
        }
        if (url.hasUser) {
            if (urlUser_ && url.user != server_.user) throw UsageError("the URLs of one run name two users");
            server_.user = url.user;
            server_.haveUser = true;
            urlUser_ = true;
        }
        if (url.hasPassword) {
            if (urlPassword_ && url.password != server_.password) {
                throw UsageError("the URLs of one run give two passwords");
            }
            server_.password = url.password;
            server_.havePassword = true;
            urlPassword_ = true;
        }
        if (startThere && !url.path.empty()) server_.startDirectory = url.path;
        server_.implicitTls = server_.implicitTls || url.implicitTls;
    }

    // The port: a URL's, else that of -H or --port, else XFR_PORT's when
    // the server is XFR_HOST's (or XFR_HOST is not set).
    void settle(const std::string& environmentHost, long environmentPort) {
        const bool environmentServer = host_.empty() || environmentHost.empty() || sameHost(host_, environmentHost);
        server_.port = port_ != 0 ? port_ : environmentServer ? environmentPort : 0;
    }

private:
    ServerSpec& server_;
    std::string host_;    // named by -H or a URL; the environment's does not count
    std::string hostBy_;  // "-H" or the URL that named it, for messages
    long port_ = 0;       // named by -H, --port or a URL
    std::string portBy_;
    bool urlUser_ = false;
    bool urlPassword_ = false;
};

void fromEnvironment(ServerSpec& server) {
    if (const char* host = std::getenv("XFR_HOST")) server.host = withoutBrackets(host);
    if (const char* port = std::getenv("XFR_PORT")) server.port = parseNumber(port, "XFR_PORT", 1, 65535);
    if (const char* user = std::getenv("XFR_USER")) {
        server.user = user;
        server.haveUser = true;
    }
    if (const char* password = std::getenv("XFR_PASSWORD")) {
        server.environmentPassword = password;
        server.haveEnvironmentPassword = true;
    }
}

std::string readScript(const std::string& name) {
    std::ostringstream text;
    if (name == "-") {
        text << std::cin.rdbuf();
    } else {
        std::ifstream file(name, std::ios::binary);
        if (!file) throw UsageError("cannot read the script " + name);
        text << file.rdbuf();
    }
    if (text.str().size() > kScriptMax) throw UsageError("the script " + name + " is larger than 16 MiB");
    return text.str();
}

void addScript(const std::string& text, const std::string& source, std::vector<ScriptCommand>& commands) {
    std::vector<ScriptCommand> parsed;
    std::string why;
    if (!parseScript(text, parsed, why)) throw UsageError(source + ": " + why);
    commands.insert(commands.end(), parsed.begin(), parsed.end());
}

void printVersion() {
    // Version and build need an attached channel like every parameter.
    xfrAttach(1, 0);
    const int32_t version = xfrGetInteger(0, XFR_GET_VERSION);
    std::printf("xfr on XFR32 %d.%d.%d build %d\n", version >> 8, (version >> 4) & 15, version & 15,
                static_cast<int>(xfrGetInteger(0, XFR_GET_BUILD)));
    xfrRelease();
}

}  // namespace

long parseNumber(const char* text, const char* what, long low, long high) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        throw UsageError(std::string(what) + " must be a number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ": '" + text + "'");
    }
    return value;
}

Invocation parseCommandLine(int argc, char** argv) {
    enum LongOnly { kPort = 1000, kPassive, kActive, kAscii, kLog, kConnectTimeout, kProgress, kNoProgress, kLimitRate,
                    kTls, kTlsTry, kTlsImplicit, kCaCert, kInsecure, kFollowLocalLinks, kPipeline, kNoEpsv };
    static const option longOptions[] = {
        {"host", required_argument, nullptr, 'H'},
        {"port", required_argument, nullptr, kPort},
        {"user", required_argument, nullptr, 'u'},
        {"password", required_argument, nullptr, 'p'},
        {"execute", required_argument, nullptr, 'e'},
        {"file", required_argument, nullptr, 'f'},
        {"parallel", required_argument, nullptr, 'P'},
        {"passive", no_argument, nullptr, kPassive},
        {"active", no_argument, nullptr, kActive},
        {"pipeline", no_argument, nullptr, kPipeline},
        {"no-epsv", no_argument, nullptr, kNoEpsv},
        {"ipv4", no_argument, nullptr, '4'},
        {"ipv6", no_argument, nullptr, '6'},
        {"ascii", no_argument, nullptr, kAscii},
        {"tls", no_argument, nullptr, kTls},
        {"tls-try", no_argument, nullptr, kTlsTry},
        {"tls-implicit", no_argument, nullptr, kTlsImplicit},
        {"cacert", required_argument, nullptr, kCaCert},
        {"insecure", no_argument, nullptr, kInsecure},
        {"follow-local-links", no_argument, nullptr, kFollowLocalLinks},
        {"cd", required_argument, nullptr, 'C'},
        {"names", no_argument, nullptr, '1'},
        {"ignore-case", no_argument, nullptr, 'i'},
        {"log", required_argument, nullptr, kLog},
        {"timeout", required_argument, nullptr, 't'},
        {"connect-timeout", required_argument, nullptr, kConnectTimeout},
        {"progress", no_argument, nullptr, kProgress},
        {"no-progress", no_argument, nullptr, kNoProgress},
        {"limit-rate", required_argument, nullptr, kLimitRate},
        {"quiet", no_argument, nullptr, 'q'},
        {"version", no_argument, nullptr, 'V'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Invocation invocation;
    ClientSettings& settings = invocation.settings;
    ServerSpec& server = invocation.server;
    fromEnvironment(server);
    std::string hostOption;
    long portOption = 0;
    bool stdinScript = false;
    opterr = 0;
    optind = 0;  // a fresh scan of argv, also when called again
    int option;
    // '+': options end at the command, so that its own options and
    // arguments stay its own.
    while ((option = getopt_long(argc, argv, "+H:u:p:e:f:P:C:1it:qVh46", longOptions, nullptr)) != -1) {
        switch (option) {
        case 'H': hostOption = optarg; break;
        case kPort: portOption = parseNumber(optarg, "--port", 1, 65535); break;
        case 'u':
            server.user = optarg;
            server.haveUser = true;
            break;
        case 'p':
            server.password = optarg;
            server.havePassword = true;
            break;
        case 'e':
            addScript(optarg, "-e", invocation.commands);
            invocation.script = true;
            break;
        case 'f':
            addScript(readScript(optarg), std::string(optarg) == "-" ? "standard input" : optarg, invocation.commands);
            stdinScript = stdinScript || std::string(optarg) == "-";
            invocation.script = true;
            break;
        case 'P': settings.parallel = static_cast<int>(parseNumber(optarg, "-P", 1, 32)); break;
        case kPassive: settings.passive = true; break;
        case kActive: settings.passive = false; break;
        case kPipeline: settings.pipeline = true; break;
        case kNoEpsv: settings.extendedData = false; break;
        case '4': settings.addressFamily = XFR_FAMILY_IPV4; break;
        case '6': settings.addressFamily = XFR_FAMILY_IPV6; break;
        case kAscii: settings.binary = false; break;
        case kTls: settings.tlsMode = XFR_TLS_EXPLICIT; break;
        case kTlsTry: settings.tlsMode = XFR_TLS_EXPLICIT_IF_OFFERED; break;
        case kTlsImplicit: settings.tlsMode = XFR_TLS_IMPLICIT; break;
        case kCaCert: settings.caFile = optarg; break;
        case kInsecure: settings.insecure = true; break;
        case kFollowLocalLinks: settings.followLocalLinks = true; break;
        case 'C': server.startDirectory = optarg; break;
        case '1': settings.namesOnly = true; break;
        case 'i': settings.ignoreCase = true; break;
        case kLog: settings.logFile = optarg; break;
        case 't': settings.timeout = parseNumber(optarg, "--timeout", 1, 2000000); break;
        case kConnectTimeout:
            settings.connectTimeout = parseNumber(optarg, "--connect-timeout", 1, 2000000);
            break;
        case kProgress: settings.progress = ProgressChoice::Always; break;
        case kNoProgress: settings.progress = ProgressChoice::Never; break;
        case kLimitRate: settings.rateLimit = parseRate(optarg); break;
        case 'q': settings.quiet = true; break;
        case 'V':
            printVersion();
            invocation.done = true;
            return invocation;
        case 'h':
            std::fputs(kUsage, stdout);
            std::fputs(kCommandHelp, stdout);
            std::fputs(kOptionHelp, stdout);
            invocation.done = true;
            return invocation;
        default: {
            const std::string name = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
            throw UsageError("unknown option or missing argument: " + name);
        }
        }
    }

    const long environmentPort = server.port;
    const char* environmentHost = std::getenv("XFR_HOST");
    ServerNames names(server);
    if (looksLikeUrl(hostOption)) {
        names.option("", 0, portOption);
        names.url(hostOption, true, "-H");
    } else {
        std::string host;
        long port = 0;
        std::string why;
        if (!hostOption.empty() && !splitHostPort(hostOption, host, port, why)) throw UsageError("--host: " + why);
        names.option(host, port, portOption);
    }

    std::vector<std::string> rest(argv + optind, argv + argc);
    if (invocation.script) {
        if (rest.size() > 1 || (rest.size() == 1 && !looksLikeUrl(rest[0]))) {
            throw UsageError("with -e or -f only the server's URL may follow the options");
        }
        if (rest.size() == 1) names.url(rest[0], true, "");
    } else {
        if (rest.empty()) throw UsageError("no command given");
        if (rest.size() == 1 && looksLikeUrl(rest[0])) {
            throw UsageError("a URL alone needs commands: give a command, -e or -f");
        }
        // Every URL of the command names the same server; together they
        // give its user, password and scheme, with -H or without.
        for (size_t i = 1; i < rest.size(); ++i) {
            if (looksLikeUrl(rest[i])) names.url(rest[i], false, "");
        }
        ScriptCommand command;
        command.words = rest;
        invocation.commands.push_back(command);
    }
    names.settle(environmentHost != nullptr ? environmentHost : "", environmentPort);
    if (stdinScript) {
        for (const ScriptCommand& command : invocation.commands) {
            if (command.words.size() >= 2 && command.words[0] == "put" &&
                std::find(command.words.begin() + 1, command.words.end(), "-") != command.words.end()) {
                throw UsageError("put - reads standard input, which -f - reads already");
            }
        }
    }
    // An ftps:// URL, of -H or of a command, asks for TLS from the first
    // byte: neither AUTH TLS after a greeting in the clear nor, with
    // --tls-try, a login in the clear.
    if (server.implicitTls) {
        if (settings.tlsMode == XFR_TLS_EXPLICIT || settings.tlsMode == XFR_TLS_EXPLICIT_IF_OFFERED) {
            throw UsageError(std::string("an ftps:// URL is TLS from the first byte: it does not go with ") +
                             (settings.tlsMode == XFR_TLS_EXPLICIT ? "--tls" : "--tls-try") +
                             " (use an ftp:// URL for AUTH TLS)");
        }
        settings.tlsMode = XFR_TLS_IMPLICIT;
    }
    if (settings.tlsMode == XFR_TLS_IMPLICIT && server.port == 0) server.port = 990;
    if (settings.insecure && settings.tlsMode != XFR_TLS_OFF) {
        std::fputs("xfr: warning: --insecure: the server's certificate is not checked\n", stderr);
    }
    if (server.host.empty()) throw UsageError("no server given: use a URL, --host HOST or XFR_HOST");
    // An address of the other family has nothing to connect to.
    if (settings.addressFamily == XFR_FAMILY_IPV4 && isIpv6Address(server.host)) {
        throw UsageError("-4 does not go with the IPv6 address " + server.host);
    }
    if (settings.addressFamily == XFR_FAMILY_IPV6 && isIpv4Address(server.host)) {
        throw UsageError("-6 does not go with the IPv4 address " + server.host);
    }
    checkName(server.host, kCredentialMax, "the server name");
    checkName(server.user, kCredentialMax, "the user name");
    if (!server.startDirectory.empty()) checkName(server.startDirectory, kNameMax, "the server directory");
    return invocation;
}

}  // namespace xfrclient
