/*
 * Splits a script into commands in one pass over its characters. Three lambdas share the word and
 * command being built: beginWord opens a word, endWord stores it, endCommand closes both. An
 * unclosed quote returns at once, with the commands finished before it still in `commands`.
 */
#include "script.h"

namespace xfrclient {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

bool parseScript(const std::string& text, std::vector<ScriptCommand>& commands, std::string& why) {
    commands.clear();
    ScriptCommand command;
    std::string word;
    bool inWord = false;  // a word has begun, even an empty quoted one
    int line = 1;

    auto endWord = [&] {
        if (inWord) command.words.push_back(word);
        word.clear();
        inWord = false;
    };
    // A command's line is where its first word begins, also after a
    // continued line.
    auto beginWord = [&] {
        if (!inWord && command.words.empty()) command.line = line;
        inWord = true;
    };
    auto endCommand = [&] {
        endWord();
        if (!command.words.empty()) {
            std::string& first = command.words.front();
            // Quotes are already gone here, so a quoted "-rm" counts too: it becomes `rm` with
            // ignoreErrors set. A lone "-" stays a word.
            if (first.size() > 1 && first[0] == '-') {
                command.ignoreErrors = true;
                first.erase(0, 1);
            }
            commands.push_back(command);
        }
        command = ScriptCommand{};
    };

    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            endCommand();
        } else if (c == ';') {
            endCommand();
        } else if (isBlank(c)) {
            endWord();
        } else if (c == '#' && !inWord) {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
        } else if (c == '\\') {
            // A backslash that ends the text is dropped; the command before it is still stored
            // after the loop.
            if (i + 1 >= text.size()) break;
            ++i;
            if (text[i] == '\n') {
                ++line;  // a continued line
                continue;
            }
            beginWord();
            word += text[i];
        } else if (c == '\'' || c == '"') {
            const int opened = line;
            // Opening the word before its content makes '' an empty word. The closing quote does
            // not end it: a'b c'd is the one word "ab cd".
            beginWord();
            size_t j = i + 1;
            for (; j < text.size() && text[j] != c; ++j) {
                if (text[j] == '\n') ++line;
                // Before other characters the backslash stays: "\n" gives two characters.
                if (c == '"' && text[j] == '\\' && j + 1 < text.size() && (text[j + 1] == '"' || text[j + 1] == '\\')) {
                    ++j;
                }
                word += text[j];
            }
            if (j >= text.size()) {
                why = "line " + std::to_string(opened) + ": unclosed " + (c == '"' ? "\"" : "'");
                return false;
            }
            i = j;
        } else {
            beginWord();
            word += c;
        }
    }
    // The last command may have no line end.
    endCommand();
    return true;
}

}  // namespace xfrclient
