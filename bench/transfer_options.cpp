/*
 * Turns the benchmark's command line into one Options value and gives the names for an operation,
 * a local side and a data connection mode. Parsing starts from the defaults in Options, applies
 * the quick preset if it was asked for, then lets the arguments change single fields from left to
 * right. Bad input met on the way goes to usage(), which ends the process, so a caller of
 * parseOptions() gets a result only when the whole line was accepted. The lookups at the end only
 * read their arguments or the finished lists and keep no state.
 */
#include "transfer_options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace bench {

namespace {

// The spellings --cases accepts. A new Case needs a row here, or it can run by default but not be
// chosen by name.
const std::pair<Case, const char*> kCaseNames[] = {
    {Case::Large, "large"}, {Case::Multi, "multi"},   {Case::Files, "files"}, {Case::Login, "login"},
    {Case::Size, "size"},   {Case::Fanout, "fanout"}, {Case::Slow, "slow"},   {Case::Alloc, "alloc"},
    {Case::Loops, "loops"}, {Case::Calls, "calls"},   {Case::Steps, "steps"}};

// Empty parts are dropped, so "get,,put" gives two entries and an empty text gives none. Since the
// list options clear their default first, such a text leaves that list empty.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// A null `why` prints the usage text alone, as --help does; the exit status is 2 either way.
// Because it never returns, callers can use it as the last branch of a check without a fallback
// value.
[[noreturn]] void usage(const char* why) {
    if (why != nullptr) std::fprintf(stderr, "transfer_bench: %s\n", why);
    std::fprintf(stderr,
                 "usage: transfer_bench [--quick] [--size MiB] [--channels N] [--servers vsftpd,pyftpdlib]\n"
                 "         [--ops get,put] [--local file,null] [--modes pasv,active] [--blocks 1024,16384]\n"
                 "         [--chan 1,drv,thr]\n"
                 "         [--cases large,multi,files,login,size,fanout,slow,alloc,loops,calls,steps]\n"
                 "         [--files N] [--classic-files N] [--logins N] [--sizes N] [--fanout N]\n"
                 "         [--peers curl,ftplib|none] [--no-ours] [--no-classic] [--repeat N]\n"
                 "         [--classic-repeat N] [--short SECONDS] [--no-verify] [--set CODE=VALUE]...\n"
                 "         [--log DIR] [--work DIR] [--tls] [--peer-timeout SECONDS]\n");
    std::exit(2);
}

// Text that doesn't start with a number becomes 0 in atoi and so fails the lower bound. Both ends
// are allowed: with `most` 99, 1 and 99 pass while 0 and 100 end the program.
int positive(const std::string& text, const char* what, int most) {
    const int n = std::atoi(text.c_str());
    if (n < 1 || n > most) usage((std::string(what) + ": 1 to " + std::to_string(most)).c_str());
    return n;
}

// --quick: every case once, in about ten minutes (see bench/README.md).
void quickPreset(Options& o) {
    o.quick = true;
    o.sizeMiB = 256;
    o.passives = {true};
    o.classicFiles = 24;
    // Only the list is changed, so a --cases argument that names loops brings the case back.
    o.cases.erase(std::remove(o.cases.begin(), o.cases.end(), Case::Loops), o.cases.end());
}

}  // namespace

// Two passes over the arguments: the preset writes several fields at once, so applying it where it
// stands would undo options given before it. With "--size 512 --quick" the size is first set to
// 256 and then to 512.
Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--quick") quickPreset(o);  // first, so that the rest can change it
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves the loop's own `i` past it, so a value isn't read
        // again as an option. Call it once per option, since a second call would consume another
        // argument.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
            return argv[++i];
        };
        // Already applied by the first pass; the empty branch keeps it from ending up as an
        // unknown option.
        if (arg == "--quick") {
        } else if (arg == "--size") {
            o.sizeMiB = static_cast<uint64_t>(positive(value(), "--size", 3 * 1024));
        } else if (arg == "--channels") {
            o.channels = positive(value(), "--channels", kMaxChannels);
            // positive() has let 1 through, so the lower limit of 2 is checked here. The 32 in the
            // message is written out and has to follow kMaxChannels.
            if (o.channels < 2) usage("--channels: 2 to 32");
        } else if (arg == "--servers") {
            // As in the other list options, the names given replace the default instead of adding
            // to it, and they stay in the order given, repeats included.
            o.servers.clear();
            for (const std::string& s : splitList(value())) {
                if (s == "vsftpd") o.servers.push_back(ServerKind::Vsftpd);
                else if (s == "pyftpdlib") o.servers.push_back(ServerKind::Pyftpdlib);
                else if (s == "proftpd") o.servers.push_back(ServerKind::Proftpd);
                else if (s == "pureftpd") o.servers.push_back(ServerKind::PureFtpd);
                else usage(("unknown server " + s).c_str());
            }
        } else if (arg == "--ops") {
            o.ops.clear();
            for (const std::string& s : splitList(value())) {
                if (s == "get") o.ops.push_back(Op::Get);
                else if (s == "put") o.ops.push_back(Op::Put);
                else usage(("unknown op " + s).c_str());
            }
        } else if (arg == "--local") {
            o.locals.clear();
            for (const std::string& s : splitList(value())) {
                if (s == "file") o.locals.push_back(Local::File);
                else if (s == "null") o.locals.push_back(Local::Null);
                else usage(("unknown local " + s).c_str());
            }
        } else if (arg == "--modes") {
            o.passives.clear();
            for (const std::string& s : splitList(value())) {
                if (s == "pasv") o.passives.push_back(true);
                else if (s == "active") o.passives.push_back(false);
                else usage(("unknown mode " + s).c_str());
            }
        } else if (arg == "--blocks") {
            o.blocks.clear();
            for (const std::string& s : splitList(value())) {
                const long b = std::atol(s.c_str());
                // Checked while still a signed long: a negative number is refused here and can't
                // turn into a huge block size in the cast below.
                if (b < 128 || b > 16384) usage("--blocks: 128 to 16384");
                o.blocks.push_back(static_cast<uint32_t>(b));
            }
        } else if (arg == "--chan") {
            o.chans.clear();
            for (const std::string& s : splitList(value())) {
                if (s == "1") o.chans.push_back(Chan::One);
                else if (s == "drv") o.chans.push_back(Chan::Driver);
                else if (s == "thr") o.chans.push_back(Chan::Threads);
                else usage(("unknown --chan " + s).c_str());
            }
        } else if (arg == "--cases") {
            o.cases.clear();
            for (const std::string& s : splitList(value())) {
                bool known = false;
                for (const auto& [c, name] : kCaseNames) {
                    if (s == name) {
                        o.cases.push_back(c);
                        known = true;
                    }
                }
                if (!known) usage(("unknown case " + s).c_str());
            }
        } else if (arg == "--files") {
            // Sets both counts, so order matters: "--files 50 --classic-files 10" gives 50 and 10,
            // the reverse order gives 50 and 50. It also replaces the preset's smaller classic
            // count.
            o.files = o.classicFiles = positive(value(), "--files", 999);
        } else if (arg == "--classic-files") {
            o.classicFiles = positive(value(), "--classic-files", 999);
        } else if (arg == "--logins") {
            o.logins = positive(value(), "--logins", 1000);
        } else if (arg == "--sizes") {
            o.sizes = positive(value(), "--sizes", 100000);
        } else if (arg == "--fanout") {
            o.fanout = positive(value(), "--fanout", kMaxChannels);
        } else if (arg == "--peers") {
            // Both peers are switched off first and only those named come back. "none" is accepted
            // without switching anything on.
            o.curl = o.ftplib = false;
            for (const std::string& s : splitList(value())) {
                if (s == "curl") o.curl = true;
                else if (s == "ftplib") o.ftplib = true;
                else if (s != "none") usage(("unknown peer " + s).c_str());
            }
        } else if (arg == "--no-ours") {
            o.ours = false;
        } else if (arg == "--no-classic") {
            o.classic = false;
        } else if (arg == "--repeat") {
            o.repeat = positive(value(), "--repeat", 99);
        } else if (arg == "--classic-repeat") {
            o.classicRepeat = positive(value(), "--classic-repeat", 99);
        } else if (arg == "--short") {
            // atof keeps fractions such as 0.5, which positive() would cut to 0 and refuse.
            o.shortSeconds = std::atof(value().c_str());
        } else if (arg == "--tls") {
            o.tls = true;
        } else if (arg == "--peer-timeout") {
            o.peerTimeout = positive(value(), "--peer-timeout", 100000);
        } else if (arg == "--no-verify") {
            o.verify = false;
        } else if (arg == "--set") {
            const std::string v = value();
            const size_t eq = v.find('=');
            if (eq == std::string::npos) usage("--set CODE=VALUE");
            // Split at the first '=', so "12=3" is stored as the pair 12 and 3. Repeated --set
            // options add up in the order given, a repeated code included.
            o.settings.emplace_back(std::atoi(v.substr(0, eq).c_str()), std::atoi(v.substr(eq + 1).c_str()));
        } else if (arg == "--log") {
            o.logDir = value();
        } else if (arg == "--work") {
            o.workParent = value();
        } else if (arg == "--help" || arg == "-h") {
            usage(nullptr);
        } else {
            usage(("unknown option " + arg).c_str());
        }
    }
    // Done after the loop, when both counts are final whatever their order: "--files 50
    // --classic-files 80" ends with 50 for both.
    if (o.classicFiles > o.files) o.classicFiles = o.files;
    return o;
}

bool Options::has(Case c) const { return std::find(cases.begin(), cases.end(), c) != cases.end(); }
bool Options::hasChan(Chan c) const { return std::find(chans.begin(), chans.end(), c) != chans.end(); }

const char* opName(Op op) { return op == Op::Get ? "get" : "put"; }
// A null side is named after the end it is on: for get it's the local file, for put the server's,
// hence "srvnull". "file" is the same for both operations.
const char* localName(Op op, Local local) {
    if (local == Local::File) return "file";
    return op == Op::Get ? "null" : "srvnull";
}
const char* modeName(bool passive) { return passive ? "pasv" : "active"; }

}  // namespace bench
