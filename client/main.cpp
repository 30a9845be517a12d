// xfr: a command-line FTP client on the XFR32 library.
//
//   xfr [OPTIONS] COMMAND [ARGUMENTS]
//   xfr [OPTIONS] -e 'COMMANDS' [URL]     xfr [OPTIONS] -f SCRIPT [URL]
//
// One session per run: connect and log in, run the commands, close. The
// library's public header is all it uses: transfers and logins are driven
// step by step (drive.h), everything else runs with AUTO_CALL on.
#include <cstdio>
#include <vector>

#include "command_runner.h"
#include "credentials.h"
#include "options.h"
#include "remote_session.h"
#include "status.h"
#include "terminal.h"

namespace xfrclient {
namespace {

std::string where(const ParsedCommand& command, bool script) {
    return script ? "line " + std::to_string(command.line) + ": " : "";
}

// The commands in order; a failure ends the run unless the command was
// written with a leading '-'. Ctrl-C always ends it.
int runAll(Session& session, const std::vector<ParsedCommand>& commands, bool script) {
    for (const ParsedCommand& command : commands) {
        int status;
        try {
            status = runCommand(session, command);
        } catch (const UsageError& error) {
            std::fprintf(stderr, "xfr: %s%s\n", where(command, script).c_str(), error.text().c_str());
            status = kExitUsage;
        }
        if (status == kExitDone || (command.ignoreErrors && status != kExitInterrupted)) continue;
        return status;
    }
    return kExitDone;
}

int run(int argc, char** argv) {
    std::vector<ParsedCommand> commands;
    Invocation invocation;
    try {
        invocation = parseCommandLine(argc, argv);
        if (invocation.done) return kExitDone;
        for (const ScriptCommand& command : invocation.commands) {
            try {
                commands.push_back(parseCommand(command));
            } catch (const UsageError& error) {
                if (!invocation.script) throw;
                throw UsageError("line " + std::to_string(command.line) + ": " + error.text());
            }
        }
    } catch (const UsageError& error) {
        std::fprintf(stderr, "xfr: %s\n(xfr --help lists the commands and options)\n", error.text().c_str());
        return kExitUsage;
    }
    if (commands.empty()) return kExitDone;
    // FEAT at the login only where a command asks what the server offers.
    for (const ParsedCommand& command : commands) {
        if (command.name == "mirror" || command.machine) invocation.settings.readFeatures = true;
    }

    Credentials credentials;
    if (!settleCredentials(invocation.server, credentials)) return kExitUsage;
    Session session(invocation.settings, credentials);
    int status = session.open(invocation.server.startDirectory);
    if (status == kExitDone) status = runAll(session, commands, invocation.script);
    session.close();
    return status;
}

}  // namespace
}  // namespace xfrclient

int main(int argc, char** argv) {
    xfrclient::installSignalHandlers();
    return xfrclient::run(argc, argv);
}
