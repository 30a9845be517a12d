// The steps of a script: how each is made and how it reads in messages.
#include "support/scripted_server.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace xfr::test {

namespace {

using Kind = Step::Kind;

// The values follow the order of Step's fields: kind, text, pieces, ms, peer, steps. A field added
// in the middle of Step has to be added here at the same place.
Step make(Kind kind, std::string text = "", int ms = 0) {
    Step step{kind, std::move(text), {}, ms, Peer::Local, {}};
    return step;
}

// There is no default case, so a compiler that checks switches over enums can point out a new Kind
// without a name.
const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::Send: return "Send";
    case Kind::Delay: return "Delay";
    case Kind::Expect: return "Expect";
    case Kind::ExpectPrefix: return "ExpectPrefix";
    case Kind::ExpectAny: return "ExpectAny";
    case Kind::SkipUntil: return "SkipUntil";
    case Kind::Close: return "Close";
    case Kind::Reset: return "Reset";
    case Kind::Silence: return "Silence";
    case Kind::PassiveReply: return "PassiveReply";
    case Kind::ActiveConnect: return "ActiveConnect";
    case Kind::DataSend: return "DataSend";
    case Kind::DataReceive: return "DataReceive";
    case Kind::DataReceiveReset: return "DataReceiveReset";
    case Kind::DataStall: return "DataStall";
    case Kind::DataClose: return "DataClose";
    case Kind::DataReset: return "DataReset";
    case Kind::Group: return "Group";
    }
    return "?";
}

}  // namespace

// limit counts input bytes, not the characters written: with 80, a string of 80 bytes is shown
// whole and one of 81 ends in "...". An escaped byte can take up to four characters.
std::string quotedBytes(const std::string& bytes, size_t limit) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == limit) {
            out += "...";
            break;
        }
        // char may be signed; without the cast a byte such as 0xff would be negative and print as
        // more than two hex digits.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void PrintTo(Peer peer, std::ostream* out) { *out << (peer == Peer::Foreign ? "Foreign" : "Local"); }

// Used in failure messages and report(), so each form resembles the call that made the step.
std::string Step::describe() const {
    std::string out = kindName(kind);
    switch (kind) {
    case Kind::Delay:
    case Kind::DataStall:
        return out + "(" + std::to_string(ms) + ")";
    case Kind::ActiveConnect:
        return out + (peer == Peer::Foreign ? "(Foreign)" : "()");
    case Kind::DataSend: {
        std::string list;
        // The test for an empty list finds the first piece even when that piece has no bytes,
        // since quotedBytes() returns at least the two quotes. Pieces are cut at 20 bytes to keep
        // messages short.
        for (const std::string& piece : pieces) list += (list.empty() ? "" : ", ") + quotedBytes(piece, 20);
        return out + "({" + list + "}, " + std::to_string(ms) + ")";
    }
    case Kind::ExpectAny:
    case Kind::Close:
    case Kind::Reset:
    case Kind::Silence:
    case Kind::DataReceive:
    case Kind::DataReceiveReset:
    case Kind::DataClose:
    case Kind::DataReset:
    case Kind::Group:
        return out + "()";
    // The remaining kinds carry their content in text: Send, Expect, ExpectPrefix, SkipUntil and
    // PassiveReply.
    default:
        return out + "(" + quotedBytes(text) + ")";
    }
}

Step Send(std::string bytes) { return make(Kind::Send, std::move(bytes)); }
Step Delay(int ms) { return make(Kind::Delay, "", ms); }
Step Expect(std::string line) { return make(Kind::Expect, std::move(line)); }
Step ExpectPrefix(std::string prefix) { return make(Kind::ExpectPrefix, std::move(prefix)); }
Step ExpectAny() { return make(Kind::ExpectAny); }
Step SkipUntil(std::string prefix) { return make(Kind::SkipUntil, std::move(prefix)); }
Step Close() { return make(Kind::Close); }
Step Reset() { return make(Kind::Reset); }
Step Silence() { return make(Kind::Silence); }

// A Group lets four steps stand as one Step in a script's list. Both lines are matched exactly, so
// a client that sends anything between USER and PASS fails the script.
Step Login(const std::string& user, const std::string& password) {
    Step group = make(Kind::Group);
    group.steps = {Expect("USER " + user), Send("331 Password required.\r\n"),
                   Expect("PASS " + password), Send("230 Logged in.\r\n")};
    return group;
}

Step PassiveReply(const std::string& address) {
    std::string commas = address;
    std::replace(commas.begin(), commas.end(), '.', ',');
    return make(Kind::PassiveReply,
                "227 Entering Passive Mode (" + commas + ",{p1},{p2}).\r\n");
}

// The listener is opened even if the text has no placeholders, so a later data step would wait on
// it for a client.
Step PassiveReplyText(std::string text) { return make(Kind::PassiveReply, std::move(text)); }

Step ActiveConnect(Peer from) {
    Step step = make(Kind::ActiveConnect);
    step.peer = from;
    return step;
}

// The pause travels in ms, the field that Delay and DataStall use for their own time.
Step DataSend(std::vector<std::string> pieces, int pauseMs) {
    Step step = make(Kind::DataSend, "", pauseMs);
    step.pieces = std::move(pieces);
    return step;
}

Step DataReceive() { return make(Kind::DataReceive); }
Step DataReceiveReset() { return make(Kind::DataReceiveReset); }
Step DataStall(int ms) { return make(Kind::DataStall, "", ms); }
Step DataClose() { return make(Kind::DataClose); }
Step DataReset() { return make(Kind::DataReset); }

// The last piece holds the rest: "abcdefgh" with size 3 gives "abc", "def", "gh". Empty data gives
// no pieces. size must be above 0, as it is what moves the loop forward.
std::vector<std::string> Pieces(const std::string& data, size_t size) {
    std::vector<std::string> pieces;
    for (size_t at = 0; at < data.size(); at += size) pieces.push_back(data.substr(at, size));
    return pieces;
}

std::vector<Step> joinSteps(std::vector<std::vector<Step>> parts) {
    std::vector<Step> steps;
    for (auto& part : parts) steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

std::vector<Step> greetAndLogin() { return {Send("220 Ready\r\n"), Login("bob", "secret")}; }

// In passive mode the listener is open after these steps. In active mode only the PORT target is
// noted, and the connection is made by the first data step or an ActiveConnect. Either way the
// transfer command can follow directly.
std::vector<Step> dataSetup(bool passive) {
    if (passive) return {Expect("PASV"), PassiveReply()};
    return {ExpectPrefix("PORT "), Send("200 PORT command successful\r\n")};
}

}  // namespace xfr::test
