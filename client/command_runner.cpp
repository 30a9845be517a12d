/*
 * Turns the words of a script command into a checked ParsedCommand and carries it out on a
 * session. parseCommand() finds the name in kShapes, which holds the argument counts and options,
 * and throws UsageError before anything is sent. runCommand() then picks the function by name and
 * indexes the arguments without checking them again, so it must be given what parseCommand() let
 * through. Single commands use the library on kMainChannel directly, while mget and mput build a
 * list of Jobs for runBatch(). What comes back is an exit status, kExitDone on success.
 */
#include "command_runner.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "file_transfer.h"
#include "listing_parser.h"
#include "localfs.h"
#include "mirror.h"
#include "remote_session.h"
#include "status.h"
#include "terminal.h"
#include "transfer_batch.h"
#include "xfr32.h"

namespace xfrclient {

// Only text: parseCommand() does not read it, so a change to kShapes has to be repeated here by
// hand.
const char kCommandHelp[] =
    "  ls [-1|--machine] [PATH]    list a server directory (LIST; names only with -1, NLST;\n"
    "                              with --machine the facts of MLSD: type, size, modify, ...)\n"
    "  get [-c] REMOTE [LOCAL|-]   download a file (LOCAL may be a directory; - is standard\n"
    "                              output; -c resumes at the local file's size)\n"
    "  put [-c] LOCAL|- [REMOTE]   upload a file (- is standard input; -c resumes at the\n"
    "                              server file's size)\n"
    "  mget [-P N] [-i] PATTERN [LOCALDIR]   download the server files that match\n"
    "  mput [-P N] [-i] PATTERN    upload the local files that match (PATTERN may start with\n"
    "                              a local directory: dir/*.txt)\n"
    "  mirror [-R] [-P N] [--only-newer] [--dry-run] [--preserve|--no-preserve]\n"
    "         SOURCE [TARGET]      copy a server tree here, or with -R a local tree there;\n"
    "                              listed by MLSD where FEAT has MLST, else LIST. --preserve\n"
    "                              (default): files get their source's time (MLSD's modify or\n"
    "                              MDTM here, MFMT there); --no-preserve sets no times\n"
    "  mkdir DIR | rmdir DIR       make or remove a server directory\n"
    "  rm FILE                     delete a server file\n"
    "  mv FROM TO                  rename a server file (RNFR, RNTO)\n"
    "  chmod MODE FILE             change a server file's mode (SITE CHMOD)\n"
    "  size FILE                   print a server file's size in bytes\n"
    "  mtime FILE                  print a server file's modification time (MM/DD/YYYY hh:mm:ss)\n"
    "  cd DIR | pwd                change or print the server directory\n"
    "  lcd DIR                     change the local directory\n"
    "  hello                       ask the server whether the session is alive (NOOP)\n"
    "  quote CMD [ARG...]          send one command line and print the reply\n";

namespace {

// What one command accepts. least and most count the arguments left once the options are taken
// out, so mget's 1 and 2 are the pattern and an optional local directory.
struct Shape {
    const char* name;
    size_t least;
    size_t most;
    // The letters it takes; 'P' with a number; "n" --only-newer, "d"
    // --dry-run, "t" --preserve and --no-preserve, "m" --machine.
    const char* options;
};

// A new command needs an entry here and a branch in runCommand(), because runCommand() treats a
// name that reaches its last line as quote. An option letter listed here is accepted by the
// parser, but it has an effect only if the command's function reads the matching field.
const Shape kShapes[] = {
    {"ls", 0, 1, "1m"},       {"get", 1, 2, "c"},       {"put", 1, 2, "c"},       {"mget", 1, 2, "Pi"},
    {"mput", 1, 1, "Pi"},    {"mirror", 1, 2, "RPndt"}, {"mkdir", 1, 1, ""},      {"rmdir", 1, 1, ""},
    {"rm", 1, 1, ""},        {"mv", 2, 2, ""},         {"chmod", 2, 2, ""},      {"size", 1, 1, ""},
    {"mtime", 1, 1, ""},     {"cd", 1, 1, ""},         {"pwd", 0, 0, ""},        {"lcd", 1, 1, ""},
    {"hello", 0, 0, ""},     {"quote", 1, SIZE_MAX, ""},
};

// The lower bound of 1 leaves 0 free to mean "no -P given" in ParsedCommand::parallel.
int parseParallel(const std::string& text) { return static_cast<int>(parseNumber(text.c_str(), "-P", 1, 32)); }

// Only a negative result is a failure; zero and positive results both become exit status 0.
int simple(const std::string& what, int32_t result) { return result < 0 ? reportFailure(kMainChannel, what, result) : 0; }

int list(Session& session, const ParsedCommand& command) {
    const std::string path = command.arguments.empty() ? "" : session.remote(command.arguments[0]);
    const bool names = command.namesOnly || session.settings().namesOnly;
    const std::string what = std::string(command.machine ? "ls --machine" : "ls") + (path.empty() ? "" : " " + path);
    // A FEAT that was answered and lists no MLST says there is no MLSD: it
    // is not sent. A refused FEAT says nothing, and MLSD is tried.
    const int32_t features = session.features();
    if (command.machine && (features & XFR_FEATURE_KNOWN) != 0 && (features & XFR_FEATURE_MLST) == 0) {
        std::fprintf(stderr, "xfr: %s: the server has no MLSD (its FEAT lists no MLST)\n", escapeServerText(what).c_str());
        return kExitRemote;
    }
    // --machine wins over names only. parseCommand() refuses -1 beside --machine on the same
    // command, but the session's own namesOnly setting can still be on here.
    const Session::ListKind kind = command.machine ? Session::ListKind::Machine
                                   : names         ? Session::ListKind::Names
                                                   : Session::ListKind::Full;
    std::string text;
    if (const int32_t result = session.listPath(kind, path, text); result < 0) {
        return reportFailure(kMainChannel, what, result);
    }
    // The listing is the command's data: byte for byte into a pipe, escaped on a terminal.
    printServerData(stdout, text);
    return kExitDone;
}

// The lines of `text` (CR LF or LF) that match, in order.
std::vector<std::string> matching(const std::string& text, const std::string& pattern, bool ignoreCase) {
    std::vector<std::string> names;
    char name[kNameMax + 1];
    int32_t offset = 0;
    // Each call goes on at the offset the last one returned. Zero or a negative value ends the
    // loop, and `name` is read only after a positive one, so whatever the last call leaves in it
    // is ignored.
    do {
        // The last argument asks for a case-sensitive match, hence the inverted flag.
        offset = xfrMatchFile(text.c_str(), offset, name, static_cast<int32_t>(sizeof name), pattern.c_str(),
                              ignoreCase ? 0 : 1);
        if (offset > 0 && name[0] != '\0') names.emplace_back(name);
    } while (offset > 0);
    return names;
}

// The command's own -P wins; 0 means it had none, and the session's setting applies.
int parallelOf(const Session& session, const ParsedCommand& command) {
    return command.parallel > 0 ? command.parallel : session.settings().parallel;
}

// Lists the pattern's directory once on the main channel, matches the names here and not on the
// server, and downloads the matches as one batch. The local directory is checked first, so an
// unusable target costs neither logins nor a listing.
int mget(Session& session, const ParsedCommand& command) {
    const std::string pattern = session.remote(command.arguments[0]);
    const size_t slash = pattern.find_last_of('/');
    const std::string directory = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
    const std::string namePattern = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    const std::string localDirectory =
        command.arguments.size() > 1 ? withoutTrailingSlash(command.arguments[1]) : std::string(".");
    if (std::string why; !checkDirectory(localDirectory, "write to", why)) return reportLocal(why);
    // The directory itself must be no link, as any of a mirror's tree.
    if (std::string why; !checkTreeDirectory(localDirectory, "", session.settings().followLocalLinks, why)) {
        return reportLocal("mget: " + why);
    }

    // The further channels log in while channel 0 lists.
    session.startLogins(parallelOf(session, command));
    // LIST gives the sizes for the progress line and tells files from
    // directories; a listing of another form falls back to NLST's names.
    std::string text;
    if (const int32_t result = session.listPath(Session::ListKind::Full, directory, text); result < 0) {
        return reportFailure(kMainChannel, "mget: LIST " + directory, result);
    }
    std::vector<std::string> unreadable;
    std::vector<ListingEntry> entries = parseListing(text, nowSeconds(), unreadable);
    int status = kExitDone;
    // A line whose size cannot be read does not stop the command: it is reported and noted as a
    // failure in `status`, and the files that could be read are still fetched.
    for (const std::string& line : unreadable) {
        std::fprintf(stderr, "xfr: mget: %s\n", unreadableSizeWarning(line).c_str());
        keepFirst(status, kExitFailed);
    }
    std::string names;
    std::unordered_map<std::string, int64_t> sizes;
    // LIST counts as understood if it gave an entry or an unreadable line, or if it was empty, as
    // for an empty directory. Only text from which nothing at all was recognised leads to NLST.
    // Both ways fill `names` with lines, so the matching below is the same for either.
    if (!entries.empty() || !unreadable.empty() || text.empty()) {
        for (const ListingEntry& entry : entries) {
            // LIST tells the types, so anything that is not a file is dropped here. NLST gives
            // bare names, and after it no such filter applies.
            if (entry.type != EntryType::File) continue;
            names += entry.name + "\r\n";
            sizes[entry.name] = static_cast<int64_t>(entry.size);
        }
    } else if (const int32_t result = session.listPath(Session::ListKind::Names, directory, names); result < 0) {
        return reportFailure(kMainChannel, "mget: NLST " + directory, result);
    }

    std::vector<Job> jobs;
    const bool ignoreCase = command.ignoreCase || session.settings().ignoreCase;
    for (const std::string& name : matching(cutAtNulBytes(names), namePattern, ignoreCase)) {
        // The names come from the server: only their last part names the
        // local file, and "." and ".." name none.
        const std::string local = baseName(name);
        if (!safeLocalName(local)) {
            std::fprintf(stderr, "xfr: mget: skipping the unsafe name '%s'\n", escapeServerText(name).c_str());
            continue;
        }
        Job job;
        job.download = true;
        job.remote = directory + name;
        job.local = {localDirectory, local};
        job.label = job.remote;
        job.localTop = localDirectory;
        // After NLST the map is empty and the job keeps its default size. find() is used because
        // operator[] would add a size of 0 for an unknown name.
        if (const auto found = sizes.find(name); found != sizes.end()) job.size = found->second;
        jobs.push_back(std::move(job));
    }
    if (jobs.empty()) {
        std::fprintf(stderr, "xfr: mget: no server file matches '%s'\n", command.arguments[0].c_str());
        return kExitFailed;
    }
    const int batch = runBatch(session, jobs, parallelOf(session, command));
    // An interrupt is returned at once, so that a failure already noted in `status` for an
    // unreadable line cannot hide it.
    if (batch == kExitInterrupted) return batch;
    keepFirst(status, batch);
    return status;
}

// The counterpart of mget for local files: the library lists the local directory, matching() picks
// the names and runBatch() uploads them. The pattern and the directory are checked before
// startLogins(), so a bad argument opens no further sessions.
int mput(Session& session, const ParsedCommand& command) {
    const LocalPath path = splitLocal(command.arguments[0]);
    checkName(path.name, kNameMax, "the pattern");
    if (std::string why; !checkDirectory(path.directory, "read", why)) return reportLocal(why);
    checkName(path.directory, kLocalDirMax, "the local directory");
    session.startLogins(parallelOf(session, command));  // they log in while the local files are read
    xfrSetLocalDir(kMainChannel, path.directory.c_str());
    // The library stops the list early when it is full: a list that comes
    // close to the end of its buffer is fetched again into a larger one.
    std::vector<char> buffer;
    for (size_t size = 64 * 1024;; size *= 2) {
        // Every round starts with a buffer full of NULs, so strlen below measures only what this
        // call wrote.
        buffer.assign(size, '\0');
        const int32_t count = xfrGetLocalFList(kMainChannel, buffer.data(), static_cast<int32_t>(size));
        if (count < 0) return reportLocal("cannot read " + path.directory + ": " + systemError(errno));
        // The list is taken as complete when the space left exceeds one name of the greatest
        // length plus 3 bytes: with less, another name might not have fitted. The size doubles
        // from 64 KiB, and after at most ten doublings, at 64 MiB, the loop ends whatever the
        // length.
        if (std::strlen(buffer.data()) + kNameMax + 3 < size || size >= 64u * 1024 * 1024) break;
    }
    std::vector<Job> jobs;
    const bool ignoreCase = command.ignoreCase || session.settings().ignoreCase;
    for (const std::string& name : matching(buffer.data(), path.name, ignoreCase)) {
        Job job;
        job.download = false;
        // The server name is the bare file name, so dir/a.txt is uploaded as a.txt.
        job.remote = name;
        job.local = {path.directory, name};
        job.label = name;
        uint64_t size = 0;
        // A file whose size cannot be had is still queued; its job just keeps the default size.
        if (localSize(job.local.full(), size)) job.size = static_cast<int64_t>(size);
        jobs.push_back(std::move(job));
    }
    if (jobs.empty()) {
        std::fprintf(stderr, "xfr: mput: no local file matches '%s'\n", command.arguments[0].c_str());
        return kExitFailed;
    }
    return runBatch(session, jobs, parallelOf(session, command));
}

int size(Session& session, const std::string& argument) {
    const std::string name = session.remote(argument);
    int32_t code = 0;
    // The byte count and the error travel apart: a negative count only says that it failed, and
    // `code` holds the result to report.
    const int64_t bytes = remoteSize(kMainChannel, name, code);
    if (bytes < 0) return reportFailure(kMainChannel, "size " + name, code);
    std::printf("%lld\n", static_cast<long long>(bytes));
    return kExitDone;
}

int mtime(Session& session, const std::string& argument) {
    const std::string name = session.remote(argument);
    // The form MM/DD/YYYY hh:mm:ss takes 19 characters and a NUL, which 32 bytes hold with room to
    // spare.
    char time[32];
    const int32_t result = xfrGetFileTime(kMainChannel, name.c_str(), time, static_cast<int32_t>(sizeof time));
    if (result < 0) return reportFailure(kMainChannel, "mtime " + name, result);
    std::printf("%s\n", time);
    return kExitDone;
}

int pwd(Session& session) {
    std::string directory;
    int status = kExitDone;
    // On failure currentDirectory() has put the exit status in `status`, and nothing goes to
    // stdout.
    if (!session.currentDirectory(directory, status)) return status;
    printServerData(stdout, directory + "\n");
    return kExitDone;
}

int quote(const std::vector<std::string>& arguments) {
    std::string line;
    // The words are joined by single spaces and sent as typed; unlike the paths of the other
    // commands they do not pass through session.remote().
    for (const std::string& argument : arguments) line += (line.empty() ? "" : " ") + argument;
    checkName(line, kNameMax, "the command");
    const int32_t result = xfrCommand(kMainChannel, line.c_str());
    if (result < 0) return reportFailure(kMainChannel, "quote " + line, result);
    char reply[4097];
    // The length passed is one less than the buffer's size, which keeps a byte spare for the
    // terminator.
    xfrGetString(kMainChannel, XFR_GET_REPLY_TEXT, reply, 4096);
    printServerData(stdout, reply);
    return kExitDone;
}

// One command line through xfrCommand; a refusal is reported as `what`.
int serverCommand(const std::string& what, const std::string& line) {
    checkName(line, kNameMax, "the command");
    return simple(what, xfrCommand(kMainChannel, line.c_str()));
}

// FTP wants RNTO directly after an accepted RNFR, so a refused RNFR ends the command and nothing
// may be sent between the two. Both steps report under the same `what`, so the message shows the
// whole mv whichever was refused.
int rename(Session& session, const std::string& fromArgument, const std::string& toArgument) {
    const std::string from = session.remote(fromArgument);
    const std::string to = session.remote(toArgument);
    const std::string what = "mv " + from + " " + to;
    if (const int status = serverCommand(what, "RNFR " + from); status != kExitDone) return status;
    return serverCommand(what, "RNTO " + to);
}

int changeMode(Session& session, const std::string& mode, const std::string& argument) {
    // "644" and "0755" pass; "888", "u+x" and "00644" do not. The test for empty is needed because
    // find_first_not_of returns npos for an empty string too. This UsageError comes out of
    // runCommand(), once the session is in use, and not out of parseCommand().
    if (mode.empty() || mode.size() > 4 || mode.find_first_not_of("01234567") != std::string::npos) {
        throw UsageError("chmod: the mode must be 1 to 4 octal digits: '" + mode + "'");
    }
    const std::string name = session.remote(argument);
    return serverCommand("chmod " + mode + " " + name, "SITE CHMOD " + mode + " " + name);
}

int localDirectory(const std::string& directory) {
    // chdir acts on the whole process, so every relative local path used afterwards starts from
    // the new directory.
    if (chdir(directory.c_str()) != 0) return reportLocal("cannot change to " + directory + ": " + systemError(errno));
    return kExitDone;
}

}  // namespace

// Reads the words after the name from left to right, options first and then arguments, and checks
// the counts at the end. Defaults come from ParsedCommand, so an option that is absent leaves its
// field alone.
ParsedCommand parseCommand(const ScriptCommand& script) {
    ParsedCommand command;
    command.ignoreErrors = script.ignoreErrors;
    command.line = script.line;
    if (script.words.empty()) throw UsageError("no command given");
    command.name = script.words[0];
    const Shape* shape = nullptr;
    for (const Shape& candidate : kShapes) {
        if (command.name == candidate.name) shape = &candidate;
    }
    if (shape == nullptr) throw UsageError("unknown command '" + command.name + "'");

    // quote takes no options: its words belong to the server command, even those that begin with a
    // dash.
    bool options = command.name != "quote";
    for (size_t i = 1; i < script.words.size(); ++i) {
        const std::string& word = script.words[i];
        // A lone "-" is shorter than two characters and so counts as an argument: the standard
        // input or output of put and get.
        if (!options || word.size() < 2 || word[0] != '-') {
            command.arguments.push_back(word);
            // The list cannot be empty after the push, so the first argument ends the options.
            // "mget -i *.txt" ignores case, while "mget *.txt -i" names "-i" as the local
            // directory.
            options = options && command.arguments.empty();
            continue;
        }
        // An option has to be known and also allowed by the command's shape. If the letter is
        // missing there, as 'R' is for get, the word falls through to the unknown option error
        // below.
        auto takes = [&](char letter) { return std::strchr(shape->options, letter) != nullptr; };
        if (word == "--") {
            options = false;
        } else if (word == "--only-newer" && takes('n')) {
            command.onlyNewer = true;
        } else if (word == "--dry-run" && takes('d')) {
            command.dryRun = true;
        } else if ((word == "--preserve" || word == "--no-preserve") && takes('t')) {
            command.preserve = word == "--preserve";
        } else if (word == "--machine" && takes('m')) {
            command.machine = true;
        } else if (word.compare(0, 2, "-P") == 0 && takes('P')) {
            // Both "-P4" and "-P 4" work; the second form moves i on, so that the number is not
            // read again as an argument.
            if (word.size() > 2) {
                command.parallel = parseParallel(word.substr(2));
            } else if (i + 1 < script.words.size()) {
                command.parallel = parseParallel(script.words[++i]);
            } else {
                throw UsageError("-P needs a number");
            }
        } else if (word == "-c" && takes('c')) {
            command.resume = true;
        } else if (word == "-R" && takes('R')) {
            command.reverse = true;
        } else if (word == "-1" && takes('1')) {
            command.namesOnly = true;
        } else if (word == "-i" && takes('i')) {
            command.ignoreCase = true;
        } else {
            throw UsageError("unknown option '" + word + "' for " + command.name);
        }
    }
    const size_t given = command.arguments.size();
    if (given < shape->least || given > shape->most) {
        throw UsageError("wrong number of arguments for " + command.name);
    }
    // This needs to look only at the command's own flags; a names-only setting of the session does
    // not clash with --machine.
    if (command.machine && command.namesOnly) throw UsageError("ls: -1 and --machine do not go together");
    // Standard input has no file name from which a server name could be taken. Reading
    // arguments[0] is valid here because the count check above ensures at least one for put.
    if (command.name == "put" && command.arguments[0] == "-" && given < 2) {
        throw UsageError("put - needs the server file's name");
    }
    return command;
}

int runCommand(Session& session, const ParsedCommand& command) {
    const std::string& name = command.name;
    const std::vector<std::string>& arguments = command.arguments;
    // An absent argument becomes nullopt, which stays distinct from an empty string that was
    // given.
    auto optional = [&](size_t index) {
        return arguments.size() > index ? std::optional<std::string>(arguments[index]) : std::nullopt;
    };
    if (name == "ls") return list(session, command);
    if (name == "get") return getFile(session, arguments[0], optional(1), command.resume);
    if (name == "put") return putFile(session, arguments[0], optional(1), command.resume);
    if (name == "mget") return mget(session, command);
    if (name == "mput") return mput(session, command);
    if (name == "mirror") {
        MirrorOptions options;
        options.reverse = command.reverse;
        options.onlyNewer = command.onlyNewer;
        options.dryRun = command.dryRun;
        options.preserve = command.preserve;
        options.parallel = parallelOf(session, command);
        return mirror(session, arguments[0], optional(1), options);
    }
    if (name == "mkdir") {
        const std::string directory = session.remote(arguments[0]);
        // The path is resolved before it is used, so a failure message names the same path that
        // went to the library.
        return simple("mkdir " + directory, xfrMakeServerDir(kMainChannel, directory.c_str()));
    }
    if (name == "rmdir") {
        const std::string directory = session.remote(arguments[0]);
        return simple("rmdir " + directory, xfrDelServerDir(kMainChannel, directory.c_str()));
    }
    if (name == "rm") {
        const std::string file = session.remote(arguments[0]);
        return simple("rm " + file, xfrDelFile(kMainChannel, file.c_str()));
    }
    if (name == "mv") return rename(session, arguments[0], arguments[1]);
    if (name == "chmod") return changeMode(session, arguments[0], arguments[1]);
    if (name == "size") return size(session, arguments[0]);
    if (name == "mtime") return mtime(session, arguments[0]);
    if (name == "cd") return session.changeDirectory(session.remote(arguments[0]));
    if (name == "pwd") return pwd(session);
    // A local path, so it does not go through session.remote() as cd's does.
    if (name == "lcd") return localDirectory(arguments[0]);
    if (name == "hello") return simple("hello", xfrHello(kMainChannel));
    // Only quote is left for a name that parseCommand() accepted.
    return quote(arguments);
}

}  // namespace xfrclient
