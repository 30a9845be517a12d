// Scripts: the text of -e or of a -f file, split into commands.
#pragma once

#include <string>
#include <vector>

namespace xfrclient {

struct ScriptCommand {
    std::vector<std::string> words;
    bool ignoreErrors = false;  // written with a leading '-': a failure does not stop the script
    int line = 0;               // the line its first word begins on, from 1
};

// Commands end at an unquoted ';' or line end. Words are separated by blanks;
// '...' quotes literally, "..." with \" and \\, a backslash outside quotes
// takes the next character as it is (a line end too, which continues the
// line), and '#' at the start of a word comments out the rest of the line.
// False, with the reason in `why`, for an unclosed quote.
bool parseScript(const std::string& text, std::vector<ScriptCommand>& commands, std::string& why);

}  // namespace xfrclient
