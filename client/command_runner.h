// The commands: their shapes and options, checked before the session
// starts, and what each does on it.
#pragma once

#include <string>
#include <vector>

#include "script.h"

namespace xfrclient {

class Session;

struct ParsedCommand {
    std::string name;
    std::vector<std::string> arguments;
    bool resume = false;     // get -c, put -c
    bool reverse = false;    // mirror -R
    bool onlyNewer = false;  // mirror --only-newer
    bool dryRun = false;     // mirror --dry-run
    bool namesOnly = false;  // ls -1
    bool machine = false;    // ls --machine: MLSD
    bool preserve = true;    // mirror: times kept (--no-preserve: not set)
    bool ignoreCase = false; // mget -i, mput -i
    int parallel = 0;        // -P N; 0: the global -P
    bool ignoreErrors = false;
    int line = 0;
};

// Throws UsageError for an unknown command or option or a wrong number of
// arguments.
ParsedCommand parseCommand(const ScriptCommand& command);

// Runs the command on the session; the exit status.
int runCommand(Session& session, const ParsedCommand& command);

// The commands in one line each, for --help.
extern const char kCommandHelp[];

}  // namespace xfrclient
