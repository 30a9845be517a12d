// xfr: a command-line FTP client on the XFR32 library.
//
//   xfr [OPTIONS] COMMAND [ARGUMENTS]
//
// One command per run: connect and log in, run the command, close.
// Downloads and uploads are driven step by step (transfer.cpp) to show a
// progress line; everything else runs with AUTO_CALL on, each operation
// function returning its result when the operation has ended.
#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "progress.h"
#include "terminal.h"
#include "transfer.h"
#include "xfr32.h"

namespace xfrclient {
namespace {

// The exit statuses besides 0. Failures that go through report become 1, or 130 for an interrupted
// transfer. A UsageError ends in main as 2, and connect returns 2 itself when it has no usable
// password. 130 is the shell's usual number for a program stopped by Ctrl-C: 128 plus signal 2.
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;
constexpr size_t kNameMax = 255;        // the library keeps names, directories and commands to 255
constexpr size_t kLocalDirMax = 254;    // and the local directory, with its separator, to 255
constexpr size_t kCredentialMax = 64;   // server, user and password
// Bounds of the growing list buffers in fetchList and mput. Ten doublings lead from 65,536 to
// exactly 67,108,864 bytes, so the size meets the limit without stepping over it and stays well
// within the int32_t the library takes.
constexpr int32_t kListStart = 64 * 1024;
constexpr int32_t kListLimit = 64 * 1024 * 1024;

// Plain text that nothing checks against the code: a new option also needs its place in
// longOptions, in the short option string and in the switch of parseOptions, and a new command
// needs a row in kCommands and a branch in Client::run.
const char kUsage[] =
    "usage: xfr [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  ls [PATH]                 list a server directory (LIST; names only with -1)\n"
    "  get REMOTE [LOCAL]        download a file (LOCAL may be a directory)\n"
    "  put LOCAL [REMOTE]        upload a file\n"
    "  mget PATTERN [LOCALDIR]   download every file of the server directory that matches\n"
    "  mput PATTERN              upload every local file that matches (PATTERN may start\n"
    "                            with a local directory: dir/*.txt)\n"
    "  mkdir DIR | rmdir DIR     make or remove a server directory\n"
    "  rm FILE                   delete a server file\n"
    "  size FILE                 print a server file's size in bytes\n"
    "  mtime FILE                print a server file's modification time (MM/DD/YYYY hh:mm:ss)\n"
    "  pwd                       print the server directory\n"
    "  quote CMD [ARG...]        send one command line and print the reply\n"
    "\n"
    "Options:\n"
    "  -H, --host HOST           server name or IPv4 address (or XFR_HOST)\n"
    "  -P, --port PORT           control port (default 21, or XFR_PORT)\n"
    "  -u, --user USER           user name (default anonymous, or XFR_USER)\n"
    "  -p, --password PASS       password; better XFR_PASSWORD, or typed at the prompt\n"
    "      --passive             passive data connections, PASV (default)\n"
    "      --active              active data connections, PORT\n"
    "      --ascii               transfer type ASCII instead of binary\n"
    "      --tls                 FTP over TLS, required: AUTH TLS, login and data in TLS\n"
    "      --tls-try             FTP over TLS when the server offers it, else in the clear\n"
    "      --tls-implicit        TLS from the first byte (default port 990)\n"
    "      --cacert FILE         verify the server against the CA certificates in FILE\n"
    "      --insecure            TLS without checking the server's certificate\n"
    "  -C, --cd DIR              change to this server directory first\n"
    "  -1, --names               ls: names only (NLST)\n"
    "  -i, --ignore-case         mget, mput: letters in PATTERN match either case\n"
    "      --log FILE            write the library's diagnostic log to FILE\n"
    "  -t, --timeout SECS        wait for a reply or for data (default 60)\n"
    "      --connect-timeout SECS  wait for the connection (default: the system's);\n"
    "                            connects without blocking\n"
    "      --progress            progress line even when stdout is not a terminal\n"
    "      --no-progress         no progress line, a summary line per file instead\n"
    "      --limit-rate RATE     at most RATE bytes a second (suffix K or M)\n"
    "  -q, --quiet               no progress or summary lines\n"
    "  -V, --version             print the library's version\n"
    "  -h, --help                this text\n"
    "\n"
    "Exit status: 0 done, 1 the command failed, 2 bad usage, 130 interrupted.\n";

// Auto draws the bar only when stdout is a terminal. --quiet overrides all three choices in the
// Client constructor.
enum class ProgressChoice { Auto, Always, Never };

// What the environment and the command line ask for, filled by parseOptions and then only read.
// The initial values are the defaults of a run that gives neither.
struct Options {
    std::string host;
    long port = 21;
    std::string user = "anonymous";
    std::string password;
    // Tells a password that was given but is empty from one not given at all: the first is refused
    // in connect, the second leads to the anonymous password or the prompt.
    bool havePassword = false;
    // Set by XFR_PORT as well as --port. Without it, port 21 could be either the default or a
    // wish, and --tls-implicit would not know whether it may change to 990.
    bool portGiven = false;
    bool passive = true;
    int32_t tlsMode = XFR_TLS_OFF;
    // Used only when a TLS mode is chosen: --cacert or --insecure alone does not turn TLS on.
    std::string caFile;
    bool insecure = false;
    bool binary = true;
    bool namesOnly = false;
    bool ignoreCase = false;
    bool quiet = false;
    std::string serverDir;
    std::string logFile;
    // 0 means not given: the parser accepts nothing below 1, and connect then leaves the library's
    // own waits as they are. The same holds for connectTimeout.
    long timeout = 0;
    long connectTimeout = 0;
    // Bytes a second, with the K or M already multiplied in. parseRate refuses 0, so 0 here means
    // that no limit was asked for.
    uint64_t rateLimit = 0;
    ProgressChoice progress = ProgressChoice::Auto;
    std::string command;
    std::vector<std::string> arguments;
};

// Thrown for input the user has to change, from the parser and also from inside a command when the
// session is already open. main is the one place that catches it, prints the text with a hint at
// --help, and then still closes the channel and releases the library.
class UsageError {
public:
    explicit UsageError(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// --- results and messages ---------------------------------------------------

// The library's text for a result code. For -18 and -9 it ends with the
// server's last reply line, whose line end is dropped here.
std::string errorText(int32_t code) {
    // Answered here because the interruption is the client's own result, so the library is not
    // asked for its text.
    if (code == kInterrupted) return "interrupted";
    char text[512];
    // A negative result means there is no text for the code, for example because attaching the
    // channel has failed; the bare number is shown instead.
    if (xfrErrorText(kChannel, code, text, static_cast<int32_t>(sizeof text)) < 0) {
        return "error " + std::to_string(code);
    }
    std::string message = text;
    // Trailing line ends and blanks go so that the error number added below stays on the same
    // line.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
        message.pop_back();
    }
    return message + " (error " + std::to_string(code) + ")";
}

// Prints the message and gives back the exit status, so that a command can end with "return
// report(...)". The result is 1 or 130, never 0.
int report(const std::string& what, int32_t code) {
    std::fprintf(stderr, "xfr: %s: %s\n", what.c_str(), errorText(code).c_str());
    return code == kInterrupted ? kExitInterrupted : kExitFailed;
}

// Server replies end in CR LF; a terminal wants LF.
void printText(std::FILE* out, const char* text) {
    for (const char* c = text; *c != '\0'; ++c) {
        // Only a CR directly before an LF is dropped; a lone CR is printed. Reading c[1] stays
        // within the text, since the character after a CR is at worst the terminating zero.
        if (*c == '\r' && c[1] == '\n') continue;
        std::fputc(*c, out);
    }
}

// --- parsing ----------------------------------------------------------------

long parseNumber(const char* text, const char* what, long low, long high) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would make a
    // good number look wrong.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // Each test catches a different input: errno a number too large for long, end == text an empty
    // text or one without digits, *end a tail as in "21x", and the last two a number outside low
    // to high, both of which are allowed themselves.
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        throw UsageError(std::string(what) + " must be a number from " + std::to_string(low) + " to " +
                         std::to_string(high) + ": '" + text + "'");
    }
    return value;
}

// Takes digits with one optional suffix: "512K" gives 512 * 1024 = 524288. A suffix without digits
// leaves end at the start of the text and is refused below.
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
    // The limit applies to the number before the suffix: at most 2^40, times 2^20 for M, is 2^60,
    // so the product below cannot overflow 64 bits. It also stops a text such as "-5", which
    // strtoull turns into a value close to 2^64.
    if (errno != 0 || end == text || *end != '\0' || value == 0 || value > (1ULL << 40)) {
        throw UsageError(std::string("--limit-rate must be a positive number of bytes, with K or M: '") + text + "'");
    }
    return value * factor;
}

// Every text the library takes is cut at its first CR or LF and at a fixed
// length; a cut name would name another file, so such texts are refused.
void checkText(const std::string& text, size_t limit, const char* what) {
    // The separator is refused too, because the library uses it to divide the two names of a
    // transfer's argument: a name that held it would be split in the wrong place.
    if (text.find_first_of("\r\n") != std::string::npos || text.find(kNameSeparator) != std::string::npos) {
        throw UsageError(std::string(what) + " holds a control character");
    }
    // The limit is the longest length still accepted: 255 characters pass kNameMax, 256 do not. An
    // empty text passes both tests, so callers that need a name test for that themselves.
    if (text.size() > limit) {
        throw UsageError(std::string(what) + " is longer than " + std::to_string(limit) + " characters");
    }
}

// Runs before the options are read, so that an option on the command line replaces the value from
// the environment.
void fromEnvironment(Options& options) {
    if (const char* host = std::getenv("XFR_HOST")) options.host = host;
    if (const char* port = std::getenv("XFR_PORT")) {
        options.port = parseNumber(port, "XFR_PORT", 1, 65535);
        options.portGiven = true;
    }
    if (const char* user = std::getenv("XFR_USER")) options.user = user;
    if (const char* password = std::getenv("XFR_PASSWORD")) {
        options.password = password;
        // Holds for an XFR_PASSWORD that is set but empty as well: the run then ends with "the
        // password is empty" instead of prompting.
        options.havePassword = true;
    }
}

// Reads the environment, then the options, then the command with its arguments. done becomes true
// when --help or --version has already given the whole output; the Options returned then are
// incomplete and main must not run them. Bad input throws UsageError.
Options parseOptions(int argc, char** argv, bool& done) {
    // Values for options without a short letter. They start at 1000, above the range of a
    // character, so that none equals a letter in the switch below.
    enum LongOnly { kPassive = 1000, kActive, kAscii, kLog, kConnectTimeout, kProgress, kNoProgress, kLimitRate,
                    kTls, kTlsTry, kTlsImplicit, kCaCert, kInsecure };
    // The last field is what getopt_long returns: a letter leads to the same case as the short
    // option, a LongOnly value to a case of its own. The row of zeros marks the end of the table
    // and has to stay last.
    static const option longOptions[] = {
        {"host", required_argument, nullptr, 'H'},
        {"port", required_argument, nullptr, 'P'},
        {"user", required_argument, nullptr, 'u'},
        {"password", required_argument, nullptr, 'p'},
        {"passive", no_argument, nullptr, kPassive},
        {"active", no_argument, nullptr, kActive},
        {"ascii", no_argument, nullptr, kAscii},
        {"tls", no_argument, nullptr, kTls},
        {"tls-try", no_argument, nullptr, kTlsTry},
        {"tls-implicit", no_argument, nullptr, kTlsImplicit},
        {"cacert", required_argument, nullptr, kCaCert},
        {"insecure", no_argument, nullptr, kInsecure},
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
    Options options;
    fromEnvironment(options);
    done = false;
    // Keeps getopt_long from printing its own message; the default case below throws one in this
    // program's form.
    opterr = 0;
    int option;
    // '+': options end at the command, so that quote's arguments stay its own.
    while ((option = getopt_long(argc, argv, "+H:P:u:p:C:1it:qVh", longOptions, nullptr)) != -1) {
        switch (option) {
        case 'H': options.host = optarg; break;
        case 'P': options.port = parseNumber(optarg, "--port", 1, 65535); options.portGiven = true; break;
        case 'u': options.user = optarg; break;
        case 'p': options.password = optarg; options.havePassword = true; break;
        case kPassive: options.passive = true; break;
        case kActive: options.passive = false; break;
        case kAscii: options.binary = false; break;
        // The three TLS options write the same field, so the last one on the command line decides.
        case kTls: options.tlsMode = XFR_TLS_EXPLICIT; break;
        case kTlsTry: options.tlsMode = XFR_TLS_EXPLICIT_IF_OFFERED; break;
        case kTlsImplicit: options.tlsMode = XFR_TLS_IMPLICIT; break;
        case kCaCert: options.caFile = optarg; break;
        case kInsecure: options.insecure = true; break;
        case 'C': options.serverDir = optarg; break;
        case '1': options.namesOnly = true; break;
        case 'i': options.ignoreCase = true; break;
        case kLog: options.logFile = optarg; break;
        case 't': options.timeout = parseNumber(optarg, "--timeout", 1, 2000000); break;
        case kConnectTimeout: options.connectTimeout = parseNumber(optarg, "--connect-timeout", 1, 2000000); break;
        case kProgress: options.progress = ProgressChoice::Always; break;
        case kNoProgress: options.progress = ProgressChoice::Never; break;
        case kLimitRate: options.rateLimit = parseRate(optarg); break;
        case 'q': options.quiet = true; break;
        case 'V': {
            // Version and build need an attached channel like every parameter.
            xfrAttach(1, 0);
            // One hexadecimal digit for each part: 0x0320 is shown as 3.2.0, from 0x0320 >> 8 = 3,
            // 0x32 & 15 = 2 and 0x0320 & 15 = 0.
            const int32_t version = xfrGetInteger(kChannel, XFR_GET_VERSION);
            std::printf("xfr on XFR32 %d.%d.%d build %d\n", version >> 8, (version >> 4) & 15, version & 15,
                        static_cast<int>(xfrGetInteger(kChannel, XFR_GET_BUILD)));
            xfrRelease();
            // The caller returns straight away when done is set, past the release at the end of
            // main, so the channel attached here is released here.
            done = true;
            return options;
        }
        case 'h': std::fputs(kUsage, stdout); done = true; return options;
        default: {
            const std::string name = optopt != 0 ? std::string("-") + static_cast<char>(optopt) : argv[optind - 1];
            throw UsageError("unknown option or missing argument: " + name);
        }
        }
    }
    // optind is the first argument that is no option. For "xfr -H box get a b" it is 3: the
    // command is "get" and the arguments are "a" and "b".
    if (optind >= argc) throw UsageError("no command given");
    options.command = argv[optind];
    options.arguments.assign(argv + optind + 1, argv + argc);
    if (options.host.empty()) throw UsageError("no server given: use --host HOST or XFR_HOST");
    // The password's length is checked in connect instead, since it may only be typed there.
    checkText(options.host, kCredentialMax, "the server name");
    checkText(options.user, kCredentialMax, "the user name");
    if (!options.serverDir.empty()) checkText(options.serverDir, kNameMax, "the server directory");
    return options;
}

// --- local names ------------------------------------------------------------

// Local names go to the library as a directory (xfrSetLocalDir) and a name
// within it, since every local name is taken relative to that directory.
struct LocalPath {
    std::string directory;
    std::string name;
};

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Splits at the last slash: "a/b/c.txt" gives "a/b" and "c.txt", "c.txt" gives "." and itself,
// "/c.txt" gives "/" and "c.txt". A path ending in a slash gives an empty name, which get and put
// refuse.
LocalPath splitLocal(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

bool isDirectory(const std::string& path) {
    struct stat info {};
    // stat follows symbolic links, so a link to a directory counts as one. A path that does not
    // exist gives false, which lets get take it as the name of a new file.
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// For a download the library first checks that it can create a file there;
// an upload only reads, so that check is switched off.
int32_t useLocalDirectory(const std::string& directory, bool forWriting) {
    // Throws before the library sees the directory, so a name that is too long is bad usage and
    // not a failed command.
    checkText(directory, kLocalDirMax, "the local directory");
    xfrSetInteger(kChannel, XFR_SET_SKIP_WRITE_TEST, forWriting ? 0 : 1);
    const int32_t result = xfrSetLocalDir(kChannel, directory.c_str());
    // Back to 0 whatever the result was, so that a failed upload directory does not leave the
    // check off for later calls.
    xfrSetInteger(kChannel, XFR_SET_SKIP_WRITE_TEST, 0);
    return result;
}

// --- the commands -----------------------------------------------------------

class Client {
public:
    // Settles how transfers report before any of them starts. --quiet wins over --progress, and
    // without a bar each file gets a summary line. The width falls back to 100 when stdout is no
    // terminal and there is none to measure.
    explicit Client(const Options& options) : options_(options) {
        const bool bar = options.progress == ProgressChoice::Always ||
                         (options.progress == ProgressChoice::Auto && isTerminal(stdout));
        style_.style = options.quiet ? Progress::Style::Silent
                                     : bar ? Progress::Style::Bar : Progress::Style::Summary;
        style_.width = isTerminal(stdout) ? terminalWidth(stdout) : 100;
        style_.rateLimit = options.rateLimit;
    }

    // Connects, runs the one command and returns the exit status. It leaves the session open: main
    // closes the channel, also after an exception.
    int run();

private:
    int connect();
    int list(const std::vector<std::string>& arguments);
    int get(const std::vector<std::string>& arguments);
    int put(const std::vector<std::string>& arguments);
    int mget(const std::vector<std::string>& arguments);
    int mput(const std::vector<std::string>& arguments);
    int simple(const std::string& what, int32_t result);
    int size(const std::string& name);
    int mtime(const std::string& name);
    int pwd();
    int quote(const std::vector<std::string>& arguments);

    // A listing into a buffer that grows until the listing fits.
    int32_t fetchList(int32_t type, const std::string& argument, std::vector<char>& buffer);
    // The size in bytes, or -1 when it is unknown or not needed.
    int64_t serverSize(const std::string& name);
    int32_t getOne(const std::string& remote, const std::string& localName);

    // A reference, not a copy: the Options must outlive the Client. main declares them first, in
    // the same block.
    const Options& options_;
    TransferStyle style_;
};

// Order matters here: the channel must be attached before it takes settings, the settings have to
// be in place before xfrConnect uses them, and transfer type and server directory need the
// logged-in session. Returns 0 or the exit status, with the message already printed.
int Client::connect() {
    // One channel; its settings and the process-wide ones.
    if (int32_t attached = xfrAttach(1, 0); attached < 0) return report("attach", attached);
    if (!options_.logFile.empty() && xfrSetString(kChannel, XFR_SET_LOG_FILE, options_.logFile.c_str()) < 0) {
        std::fprintf(stderr, "xfr: cannot create the log file '%s'\n", options_.logFile.c_str());
        return kExitFailed;
    }
    // 990 only when neither --port nor XFR_PORT named a port; an explicit 21 is kept even with
    // implicit TLS.
    const long port = options_.tlsMode == XFR_TLS_IMPLICIT && !options_.portGiven ? 990 : options_.port;
    xfrSetInteger(kChannel, XFR_SET_SERVER_PORT, static_cast<int32_t>(port));
    if (options_.tlsMode != XFR_TLS_OFF) {
        if (int32_t result = xfrSetInteger(kChannel, XFR_SET_TLS_MODE, options_.tlsMode); result < 0) {
            return report("TLS", result);
        }
        if (!options_.caFile.empty()) xfrSetString(kChannel, XFR_SET_TLS_CA_FILE, options_.caFile.c_str());
        if (options_.insecure) {
            std::fputs("xfr: warning: --insecure: the server's certificate is not checked\n", stderr);
            xfrSetInteger(kChannel, XFR_SET_TLS_VERIFY, 0);
        }
    }
    xfrSetInteger(kChannel, XFR_SET_PASSIVE, options_.passive ? 1 : 0);
    xfrSetInteger(kChannel, XFR_SET_NAME_SEPARATOR, kNameSeparator);  // names may hold ':'
    xfrSetInteger(kChannel, XFR_SET_BLOCK_SIZE, 16384);                // the largest upload block
    if (options_.timeout > 0) {
        const int32_t seconds = static_cast<int32_t>(options_.timeout);
        xfrSetInteger(kChannel, XFR_SET_MAX_RESPONSE_WAIT_SECS, seconds);
        xfrSetInteger(kChannel, XFR_SET_MAX_DATA_WAIT_SECS, seconds);
        // This wait is in milliseconds, unlike the two above. The largest --timeout, 2,000,000
        // seconds, gives 2,000,000,000, which still fits an int32_t; a higher limit in
        // parseOptions could overflow here.
        xfrSetInteger(kChannel, XFR_SET_MAX_TRANSFER_WAIT, seconds * 1000);
    }
    if (options_.connectTimeout > 0) {
        // A blocking connect waits as long as the system lets it; without
        // blocking the library bounds it with the connect wait.
        xfrSetInteger(kChannel, XFR_SET_CONNECT_WAIT_SECS, static_cast<int32_t>(options_.connectTimeout));
        xfrSetInteger(kChannel, XFR_SET_BLOCKING_CONNECT, 0);
    }

    std::string password = options_.password;
    if (!options_.havePassword) {
        // These two names are the customary anonymous logins, so a run without a password does not
        // stop to prompt for one.
        if (options_.user == "anonymous" || options_.user == "ftp") {
            password = "anonymous@";
        } else if (!readPassword("Password for " + options_.user + "@" + options_.host + ": ", password)) {
            std::fputs("xfr: no password: use XFR_PASSWORD, --password, or run on a terminal\n", stderr);
            return kExitUsage;
        }
    }
    if (password.empty()) {
        // With an empty password the library would stop after USER, not logged in.
        std::fputs("xfr: the password is empty\n", stderr);
        return kExitUsage;
    }
    // Covers a password from the option, the environment or the prompt alike, which is why it
    // stands here and not in parseOptions.
    if (password.size() > kCredentialMax) {
        std::fputs("xfr: the password is longer than 64 characters\n", stderr);
        return kExitUsage;
    }

    const std::string where = options_.host + ":" + std::to_string(port);
    if (int32_t result = xfrConnect(kChannel, options_.host.c_str(), options_.user.c_str(), password.c_str());
        result < 0) {
        return report("connect to " + where, result);
    }
    if (int32_t result = xfrSetMode(kChannel, options_.binary ? 'B' : 'A'); result < 0) {
        return report(options_.binary ? "TYPE I" : "TYPE A", result);
    }
    if (!options_.serverDir.empty()) {
        if (int32_t result = xfrSetServerDir(kChannel, options_.serverDir.c_str()); result < 0) {
            return report("cd " + options_.serverDir, result);
        }
    }
    return 0;
}

int32_t Client::fetchList(int32_t type, const std::string& argument, std::vector<char>& buffer) {
    // Each round starts afresh: the buffer is cleared and the argument copied in again, because
    // the call before has written over it. The server is asked for the list again each time. At 64
    // MB the result is returned even if it is an overflow, which ends the loop.
    for (int32_t size = kListStart;; size *= 2) {
        buffer.assign(static_cast<size_t>(size), '\0');
        // With an argument, the buffer holds it on the way in.
        std::memcpy(buffer.data(), argument.c_str(), argument.size() + 1);
        const int32_t result = xfrGetList(kChannel, type, buffer.data(), size);
        if (result != XFR_LIST_OVERFLOW || size >= kListLimit) {
            if (result <= 0) buffer[0] = '\0';  // an empty listing leaves the argument there
            return result;
        }
    }
}

int Client::list(const std::vector<std::string>& arguments) {
    const std::string path = arguments.empty() ? "" : arguments[0];
    checkText(path, kNameMax, "the path");
    // Two choices make four types: names only or full lines, and with or without a path. The _ARG
    // types are the ones that read the path from the buffer.
    const int32_t type = options_.namesOnly ? (path.empty() ? XFR_LIST_NAMES : XFR_LIST_NAMES_ARG)
                                            : (path.empty() ? XFR_LIST_FULL : XFR_LIST_FULL_ARG);
    std::vector<char> buffer;
    const int32_t result = fetchList(type, path, buffer);
    if (result < 0) return report("ls" + (path.empty() ? "" : " " + path), result);
    printText(stdout, buffer.data());
    return 0;
}

// Spares the server a request when no bar is drawn. An error is not reported, since the download
// can run without the size.
int64_t Client::serverSize(const std::string& name) {
    // Only the progress bar needs it; a server without SIZE gives no percent.
    if (style_.style != Progress::Style::Bar) return -1;
    const int32_t size = xfrGetFileSize(kChannel, name.c_str());
    return size < 0 ? -1 : size;
}

int32_t Client::getOne(const std::string& remote, const std::string& localName) {
    return download(remote, localName, serverSize(remote), style_);
}

// Works out the local path first, then makes its directory current in the library, then downloads
// under the bare name. For "get pub/a.txt tmp" with an existing directory tmp, local becomes
// "tmp/a.txt", the directory "tmp" and the name "a.txt".
int Client::get(const std::vector<std::string>& arguments) {
    const std::string& remote = arguments[0];
    checkText(remote, kNameMax, "the server file name");
    std::string local = arguments.size() > 1 ? arguments[1] : baseName(remote);
    // A trailing slash marks a directory even if none exists there; the name of the server file is
    // then added, and useLocalDirectory reports a directory that cannot be used.
    if (local.empty() || local.back() == '/' || isDirectory(local)) {
        local = (local.empty() ? "" : local + (local.back() == '/' ? "" : "/")) + baseName(remote);
    }
    const LocalPath path = splitLocal(local);
    checkText(path.name, kNameMax, "the local file name");
    // Reached when the server name ends in a slash and so has no last part to take over, as in
    // "get pub/".
    if (path.name.empty()) throw UsageError("no local file name for '" + remote + "'");
    if (int32_t result = useLocalDirectory(path.directory, true); result < 0) {
        return report("local directory " + path.directory, result);
    }
    if (int32_t result = getOne(remote, path.name); result < 0) return report("get " + remote, result);
    return 0;
}

int Client::put(const std::vector<std::string>& arguments) {
    const LocalPath path = splitLocal(arguments[0]);
    checkText(path.name, kNameMax, "the local file name");
    // Without a second argument only the last part of the local path is used: "put out/a.txt"
    // stores "a.txt" in the current server directory.
    const std::string remote = arguments.size() > 1 ? arguments[1] : path.name;
    checkText(remote, kNameMax, "the server file name");
    if (path.name.empty() || isDirectory(arguments[0])) throw UsageError("'" + arguments[0] + "' is no file");
    if (int32_t result = useLocalDirectory(path.directory, false); result < 0) {
        return report("local directory " + path.directory, result);
    }
    // Has to follow useLocalDirectory, because the bare name is looked up in the directory set
    // there.
    const int64_t size = xfrGetLocalFSize(kChannel, path.name.c_str());
    if (int32_t result = upload(path.name, remote, size, style_); result < 0) {
        return report("put " + arguments[0], result);
    }
    return 0;
}

// The names of a listing that match the pattern, in the listing's order.
std::vector<std::string> matching(const char* text, const std::string& pattern, bool ignoreCase) {
    std::vector<std::string> names;
    char name[kNameMax + 1];
    // xfrMatchFile returns the place from which to search on, so the loop hands it back until it
    // is 0 or negative. Nothing is kept from that last call.
    int32_t offset = 0;
    do {
        offset = xfrMatchFile(text, offset, name, static_cast<int32_t>(sizeof name), pattern.c_str(),
                              ignoreCase ? 0 : 1);
        if (offset > 0 && name[0] != '\0') names.emplace_back(name);
    } while (offset > 0);
    return names;
}

int Client::mget(const std::vector<std::string>& arguments) {
    const std::string& pattern = arguments[0];
    checkText(pattern, kNameMax, "the pattern");
    const std::string directory = arguments.size() > 1 ? arguments[1] : ".";
    // Done before the server is asked for its names, so that an unusable local directory ends the
    // command early.
    if (int32_t result = useLocalDirectory(directory, true); result < 0) {
        return report("local directory " + directory, result);
    }
    std::vector<char> buffer;
    // Lists the current server directory, the one --cd has chosen; the pattern is matched here and
    // not sent to the server.
    if (int32_t result = fetchList(XFR_LIST_NAMES, "", buffer); result < 0) return report("mget: NLST", result);
    const std::vector<std::string> names = matching(buffer.data(), pattern, options_.ignoreCase);
    if (names.empty()) {
        std::fprintf(stderr, "xfr: mget: no server file matches '%s'\n", pattern.c_str());
        return kExitFailed;
    }
    // A file that fails does not stop the others. The names come from the
    // server: only their last part names the local file, and "." and ".."
    // name none.
    int status = 0;
    for (const std::string& name : names) {
        // "pub/a.txt" is requested from the server under that whole name but stored as "a.txt" in
        // the chosen directory.
        const std::string local = baseName(name);
        if (local.empty() || local == "." || local == "..") {
            std::fprintf(stderr, "xfr: mget: skipping '%s'\n", name.c_str());
            status = kExitFailed;
            continue;
        }
        if (int32_t result = getOne(name, local); result < 0) {
            // A later success does not clear the status, so one failed file is enough for a
            // nonzero exit. An interruption leaves the loop at once, which keeps its 130 from
            // being replaced by a later result.
            status = report("get " + name, result);
            if (result == kInterrupted) break;
        }
    }
    return status;
}

int Client::mput(const std::vector<std::string>& arguments) {
    const LocalPath path = splitLocal(arguments[0]);
    checkText(path.name, kNameMax, "the pattern");
    if (int32_t result = useLocalDirectory(path.directory, false); result < 0) {
        return report("local directory " + path.directory, result);
    }
    // The library stops the list early when it is full: a list that comes
    // close to the end of its buffer is fetched again into a larger one.
    std::vector<char> buffer;
    int32_t count = 0;
    for (size_t size = kListStart;; size *= 2) {
        buffer.assign(size, '\0');
        count = xfrGetLocalFList(kChannel, buffer.data(), static_cast<int32_t>(size));
        if (count < 0) return report("mput: list " + path.directory, count);
        // The margin is 255 + 3 = 258 bytes. In the first buffer of 65,536 a list of up to 65,277
        // characters is accepted; from 65,278 on it might have been cut, so it is fetched again
        // with 131,072.
        if (std::strlen(buffer.data()) + kNameMax + 3 < size || size >= static_cast<size_t>(kListLimit)) break;
    }
    const std::vector<std::string> names = matching(buffer.data(), path.name, options_.ignoreCase);
    if (names.empty()) {
        std::fprintf(stderr, "xfr: mput: no local file matches '%s'\n", arguments[0].c_str());
        return kExitFailed;
    }
    int status = 0;
    for (const std::string& name : names) {
        const int64_t size = xfrGetLocalFSize(kChannel, name.c_str());
        // The file keeps its name on the server. A failure is handled as in mget: the next file is
        // still tried, except after an interruption.
        if (int32_t result = upload(name, name, size, style_); result < 0) {
            status = report("put " + name, result);
            if (result == kInterrupted) break;
        }
    }
    return status;
}

// For commands without output of their own. The library call is written as the second argument, so
// it has already run when this function starts; only its result is judged here.
int Client::simple(const std::string& what, int32_t result) {
    return result < 0 ? report(what, result) : 0;
}

int Client::size(const std::string& name) {
    const int32_t result = xfrGetFileSize(kChannel, name.c_str());
    if (result < 0) return report("size " + name, result);
    std::printf("%d\n", static_cast<int>(result));
    return 0;
}

int Client::mtime(const std::string& name) {
    char time[32];
    const int32_t result = xfrGetFileTime(kChannel, name.c_str(), time, static_cast<int32_t>(sizeof time));
    if (result < 0) return report("mtime " + name, result);
    // Printed as the library delivers it; the usage text gives the form.
    std::printf("%s\n", time);
    return 0;
}

int Client::pwd() {
    char directory[kNameMax + 1];
    const int32_t result = xfrGetServerDir(kChannel, directory, static_cast<int32_t>(kNameMax));
    if (result < 0) return report("pwd", result);
    std::printf("%s\n", directory);
    return 0;
}

int Client::quote(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& argument : arguments) line += (line.empty() ? "" : " ") + argument;
    // The parts were checked one by one in run, but the joined line can still be too long: two
    // arguments of 200 characters make 401 with the space.
    checkText(line, kNameMax, "the command");
    const int32_t result = xfrCommand(kChannel, line.c_str());
    if (result < 0) return report("quote " + line, result);
    char reply[4097];
    xfrGetString(kChannel, XFR_GET_REPLY_TEXT, reply, 4096);
    // Printed for a result of 0 or more; a negative one has already gone to report, whose text can
    // carry the server's reply.
    printText(stdout, reply);
    return 0;
}

// A command's name with the fewest and the most arguments it takes, both included.
struct CommandShape {
    const char* name;
    size_t least;
    size_t most;
};

// run depends on these counts: it reads arguments[0] without a test for the commands that need
// one. SIZE_MAX leaves quote without an upper bound.
const CommandShape kCommands[] = {
    {"ls", 0, 1},    {"get", 1, 2},   {"put", 1, 2},  {"mget", 1, 2}, {"mput", 1, 1},   {"mkdir", 1, 1},
    {"rm", 1, 1},    {"rmdir", 1, 1}, {"size", 1, 1}, {"mtime", 1, 1}, {"pwd", 0, 0},   {"quote", 1, SIZE_MAX},
};

// Called before the Client exists, so a mistyped command or a wrong count is refused without
// contacting the server.
void checkShape(const Options& options) {
    for (const CommandShape& shape : kCommands) {
        if (options.command != shape.name) continue;
        const size_t given = options.arguments.size();
        if (given < shape.least || given > shape.most) {
            throw UsageError("wrong number of arguments for " + options.command);
        }
        return;
    }
    throw UsageError("unknown command '" + options.command + "'");
}

int Client::run() {
    if (int status = connect(); status != 0) return status;
    const std::string& command = options_.command;
    const std::vector<std::string>& arguments = options_.arguments;
    // Comes after connect, so a bad argument throws with the session open and main closes it. The
    // checks inside the commands still matter for texts built later, such as a local name taken
    // from the server's.
    for (const std::string& argument : arguments) checkText(argument, kNameMax, "an argument");
    if (command == "ls") return list(arguments);
    if (command == "get") return get(arguments);
    if (command == "put") return put(arguments);
    if (command == "mget") return mget(arguments);
    if (command == "mput") return mput(arguments);
    if (command == "mkdir") return simple("mkdir " + arguments[0], xfrMakeServerDir(kChannel, arguments[0].c_str()));
    if (command == "rmdir") return simple("rmdir " + arguments[0], xfrDelServerDir(kChannel, arguments[0].c_str()));
    if (command == "rm") return simple("rm " + arguments[0], xfrDelFile(kChannel, arguments[0].c_str()));
    if (command == "size") return size(arguments[0]);
    if (command == "mtime") return mtime(arguments[0]);
    if (command == "pwd") return pwd();
    // What remains is quote, as checkShape has refused unknown names. A command added to kCommands
    // without a branch above would be sent to the server as a raw line here.
    return quote(arguments);
}

}  // namespace
}  // namespace xfrclient

int main(int argc, char** argv) {
    using namespace xfrclient;
    int status;
    try {
        bool done = false;
        const Options options = parseOptions(argc, argv, done);
        // Nothing is attached at this point: --help never attaches and --version has released its
        // channel, so the cleanup below is not needed.
        if (done) return 0;
        checkShape(options);
        Client client(options);
        status = client.run();
    } catch (const UsageError& error) {
        std::fprintf(stderr, "xfr: %s\n(xfr --help lists the commands and options)\n", error.text().c_str());
        status = kExitUsage;
    }
    // QUIT and the end of the session; harmless when nothing was connected.
    xfrClose(kChannel);
    // After xfrClose, which still needs the attached channel. Both calls are reached on success,
    // failure and bad usage alike.
    xfrRelease();
    return status;
}
