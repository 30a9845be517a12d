#!/usr/bin/env python3
"""Draws the channel state machine as a Graphviz graph.

The states (number, name and group) come from the one list of states,
ftp/states.h, each group drawn as a cluster; the moves between them come from
the code of ftp/*.cpp, where every move is a goTo call (goTo is the only
writer of the next state):

- goTo(record, State::X) in state S draws S -> X; a conditional target
  (passive ? State::SendPasv : State::SendPort) draws both.
- A helper that passes a State parameter on to goTo moves its caller to the
  state the caller names: commandSent(record, sent, State::CwdReply).
- A state that calls another state's function (return stateGetSendRetr(...))
  draws a move to that state.
- A table of rows that name states ({State::SendCwd, State::CwdReply, ...})
  serves functions that find their row by the running state: a move to a row's
  field (goTo or a State parameter given command->reply) goes, from each state
  that runs the function, to that field's state in the state's own row.
- A helper that records a resume state (record.resumeState =
  stateNumber(resume)) opens a detour: the states reached from its goTo
  targets that go back to the recorded state (goTo with resumeState) draw a
  move to it.
- The error exit is drawn as the graph's note, not as a move, except
  errorExit(record, 0, 0), which ends the operation without an error.
- An exported function (xfr...) that moves to a state starts an operation.

Labels for some moves are listed below; a label for a move the code does not
make is an error, and so is a write of nextState anywhere but in goTo, so the
picture cannot drift from the code.

    tools/gen_state_diagram.py           writes docs/states.dot, and
                                         docs/states.svg when Graphviz is there
    tools/gen_state_diagram.py --check   fails when docs/states.dot is not what
                                         the code gives (needs no Graphviz), or
                                         docs/states.svg not what the .dot gives
                                         (compared only with the Graphviz
                                         version that made it)
"""
import pathlib
import re
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
STATES_H = ROOT / "ftp" / "states.h"
SOURCES = ROOT / "ftp"
DOT = ROOT / "docs" / "states.dot"
SVG = ROOT / "docs" / "states.svg"

IDLE = "Idle"
END = "end"  # state 0 again, drawn apart from the idle state where operations start
ERROR_EXIT = "errorExit"
MOVE = "goTo"

# Words for some moves, (from, to) by state name. Every entry must name a move
# the code makes.
LABELS = {
    ("OpenControl", "ControlConnected"): "connect started",
    ("ControlConnected", "GreetingReply"): "connected",
    ("GreetingReply", "SendUser"): "greeting",
    ("SendUser", "UserReply"): "USER sent",
    ("SendUser", IDLE): "no user name",
    ("SendPass", "PassReply"): "PASS sent",
    ("SendPass", IDLE): "no password",
    ("PassReply", IDLE): "logged in",
    ("PassReply", "SendFeat"): "logged in, features wanted",
    ("FeatReply", "SendOptsUtf8"): "UTF8 listed",
    ("SendQuit", "QuitReply"): "QUIT sent",
    ("SendQuit", IDLE): "nothing to quit",
    ("GetChooseData", "SendPasv"): "passive",
    ("GetChooseData", "SendPort"): "active",
    ("GetPrepare", "RestReply"): "REST sent",
    ("GetSendRetr", "RetrReply"): "passive",
    ("GetSendRetr", "ArmAccept"): "active",
    ("RetrReply", "GetReceive"): "local file open",
    ("GetReceive", "GetEndOfData"): "data closed",
    ("TransferComplete", IDLE): "226 or 250",
    ("PutChooseData", "SendPasv"): "passive",
    ("PutChooseData", "SendPort"): "active",
    ("PutSendStore", "StorReply"): "passive",
    ("PutSendStore", "ArmAccept"): "active",
    ("PutSend", "PutEndOfData"): "end of file",
    ("ListChooseData", "SendPasv"): "passive",
    ("ListChooseData", "SendPort"): "active",
    ("ListSendCommand", "ListReply"): "passive",
    ("ListSendCommand", "ArmAccept"): "active",
    ("ListReceive", "ListEndOfData"): "data closed",
    ("SendPasv", "PasvReply"): "PASV sent",
    ("PasvReply", "AwaitDataConnected"): "connecting",
    ("SendPort", "PortReply"): "PORT sent",
    ("Accept", IDLE): "226 instead",
    ("Accept", "RetrReply"): "accepted",
    ("Accept", "StorReply"): "accepted",
    ("Accept", "ListReply"): "accepted",
}
RESUME_LABEL = "resume"

KEYWORDS = {"if", "for", "while", "switch", "return", "catch", "sizeof", "alignof", "decltype",
            "static_cast", "reinterpret_cast", "const_cast", "dynamic_cast"}


# The cluster label of each state group (StateGroup in ftp/states.h).
GROUP_LABELS = {
    "Session": "session",
    "ControlTls": "TLS of the control connection",
    "Features": "features after the login",
    "DataSetup": "TLS set-up of the data connection",
    "SessionEnd": "session end and probe",
    "Download": "download",
    "TransferEnd": "end of a transfer",
    "Upload": "upload",
    "Command": "server commands",
    "Listing": "listing",
    "DataConnection": "data connections",
}
NO_GROUP = "None"


def read_states(text):
    """[(group, [(number, name)])], the groups in the order their first state
    stands in the list, read from the list's group column."""
    enum = re.search(r"enum class StateGroup\b[^{]*\{([^}]*)\}", text)
    if enum is None:
        raise SystemExit("ftp/states.h has no enum class StateGroup")
    declared = re.findall(r"^\s*(\w+)\s*,?", re.sub(r"//[^\n]*", "", enum.group(1)), re.M)
    unlabelled = [group for group in declared if group != NO_GROUP and group not in GROUP_LABELS]
    stale = [group for group in GROUP_LABELS if group not in declared]
    if unlabelled or stale:
        raise SystemExit(f"GROUP_LABELS and StateGroup disagree: without a label {unlabelled}, "
                         f"no such group {stale}")
    body = text[text.index("#define XFR_STATE_LIST"):]
    body = body[:body.index("namespace")]
    groups = {}
    for entry in re.finditer(r"X\((\d+),\s*(\w+),\s*(\w+)\)", body):
        number, name, group = int(entry.group(1)), entry.group(2), entry.group(3)
        if group not in declared or group == NO_GROUP:
            raise SystemExit(f"state {number} {name}: {group} is no group of StateGroup")
        groups.setdefault(group, []).append((number, name))
    if not groups or len(re.findall(r"\bX\(", body)) != sum(len(e) for e in groups.values()):
        raise SystemExit("ftp/states.h: every entry of the state list is X(number, name, group)")
    return list(groups.items())


# ---- reading the code -------------------------------------------------------------

def blank_literals(text):
    """The text without comments, and with the insides of string and character
    literals removed, so that their commas and parentheses do not count."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, open_at, opening, closing):
    """The index just behind the bracket that closes the one at open_at."""
    depth = 0
    for i in range(open_at, len(text)):
        if text[i] == opening:
            depth += 1
        elif text[i] == closing:
            depth -= 1
            if depth == 0:
                return i + 1
    raise SystemExit(f"unbalanced {opening}{closing} in the code")


def split_arguments(text):
    """The top-level comma-separated parts of an argument list."""
    parts, depth, start = [], 0, 0
    for i, c in enumerate(text):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    last = text[start:].strip()
    if last:
        parts.append(last)
    return parts


FUNCTION_HEAD = re.compile(r"\b(\w+)\s*\(([^()]*)\)\s*(?:const\s*)?\{")


def read_functions(text):
    """{name: (parameter names, names of the State parameters, body)} of the
    functions defined at namespace level."""
    functions = {}
    position = 0
    while True:
        head = FUNCTION_HEAD.search(text, position)
        if head is None:
            return functions
        name = head.group(1)
        body_start = head.end() - 1
        body_end = matching(text, body_start, "{", "}")
        position = body_end
        if name in KEYWORDS:
            continue
        names, state_names = [], set()
        for parameter in split_arguments(head.group(2)):
            declaration = parameter.split("=")[0].strip()
            words = re.findall(r"\w+", declaration)
            if not words or declaration == "void":
                continue
            names.append(words[-1])
            if "State" in words[:-1]:
                state_names.add(words[-1])
        if name in functions:
            raise SystemExit(f"{name} is defined twice in ftp/: the moves cannot be told apart")
        functions[name] = (names, state_names, text[body_start:body_end])


def calls(body):
    """(callee, [arguments]) of every call in a body, in order."""
    for call in re.finditer(r"\b(\w+)\s*\(", body):
        if call.group(1) in KEYWORDS:
            continue
        open_at = call.end() - 1
        yield call.group(1), split_arguments(body[open_at + 1:matching(body, open_at, "(", ")") - 1])


class Summary:
    """What calling a function does to the state machine. A target is
    ("state", name) or ("param", parameter name) until the caller binds it."""

    def __init__(self):
        self.moves = set()
        self.detours = []  # (entry targets, resume target)
        self.resumes = False  # goes back to the recorded resume state


def read_row_tables(text):
    """{state name: {field: state name}} from the tables of rows that name
    states (constexpr CommandRow kCommands[] = {{State::SendCwd,
    State::CwdReply, ...}, ...}): a function that takes its row by the running
    state moves to row.field, which is the field's state in the row where the
    running state stands."""
    rows_of = {}
    structs = {}
    for struct in re.finditer(r"\bstruct\s+(\w+)\s*\{([^{}]*)\};", text):
        members = []
        for declaration in struct.group(2).split(";"):
            words = re.findall(r"\w+", declaration.split("=")[0])
            if words:
                members.append((words[-1], "State" in words[:-1]))
        if any(is_state for _, is_state in members):
            structs[struct.group(1)] = members
    for table in re.finditer(r"\b(\w+)\s+\w+\s*\[\s*\w*\s*\]\s*=\s*\{", text):
        members = structs.get(table.group(1))
        if members is None:
            continue
        open_at = table.end() - 1
        for row in split_arguments(text[open_at + 1:matching(text, open_at, "{", "}") - 1]):
            values = split_arguments(row.strip()[1:-1])
            states = {}
            for (field, is_state), value in zip(members, values):
                if not is_state:
                    continue
                named = re.fullmatch(r"State::(\w+)", value)
                if named is None:
                    raise SystemExit(f"a row of {table.group(1)} names no state for {field}: {value}")
                states[field] = named.group(1)
            for state in states.values():
                if state in rows_of:
                    raise SystemExit(f"state {state} stands in two rows: its moves cannot be told apart")
                rows_of[state] = states
    return rows_of


class Reader:
    def __init__(self, functions, state_names, row_fields):
        self.functions = functions
        self.state_names = state_names
        self.row_fields = row_fields
        self.summaries = {}

    def targets(self, expression, state_params):
        found = {("state", name) for name in re.findall(r"\bState::(\w+)", expression)}
        found |= {("param", word) for word in re.findall(r"\b\w+\b", expression)
                  if word in state_params}
        found |= {("row", field) for field in re.findall(r"\w\s*(?:\.|->)\s*(\w+)", expression)
                  if field in self.row_fields}
        return found

    def summary(self, name, active=()):
        if name in self.summaries:
            return self.summaries[name]
        if name in active:
            raise SystemExit(f"{name} calls itself: its moves cannot be followed")
        _, state_params, body = self.functions[name]
        result = Summary()
        own = set()
        for callee, arguments in calls(body):
            if callee == MOVE:
                target = arguments[1] if len(arguments) > 1 else ""
                if "resumeState" in target:
                    result.resumes = True
                    continue
                found = self.targets(target, state_params)
                if not found:
                    raise SystemExit(f"{name}: cannot tell where {MOVE}({target}) goes")
                own |= found
            elif callee == ERROR_EXIT:
                if arguments[1:] == ["0", "0"]:
                    own.add(("state", IDLE))
            elif callee.startswith("state") and callee[len("state"):] in self.state_names:
                own.add(("state", callee[len("state"):]))
            elif callee in self.functions and callee != name:
                self.apply(result, own, name, callee, arguments, state_params, active + (name,))
        result.moves |= own
        for recorded in re.findall(r"resumeState\s*=\s*stateNumber\(([^()]*)\)", body):
            resume = self.targets(recorded, state_params)
            if len(resume) != 1:
                raise SystemExit(f"{name}: cannot tell which state resumeState names")
            moves = {t for t in own if t != ("state", IDLE)}
            result.detours.append((moves, next(iter(resume))))
        self.summaries[name] = result
        return result

    def apply(self, result, own, caller, callee, arguments, state_params, active):
        inner = self.summary(callee, active)
        if not (inner.moves or inner.detours or inner.resumes):
            return
        parameters = self.functions[callee][0]

        def bind(target):
            if target[0] in ("state", "row"):
                return {target}
            index = parameters.index(target[1])
            bound = self.targets(arguments[index], state_params) if index < len(arguments) else set()
            if len(bound) != 1:
                raise SystemExit(f"{caller}: cannot tell which state it passes to {callee}")
            return bound

        for target in inner.moves:
            own |= bind(target)
        for entries, resume in inner.detours:
            bound_entries = set().union(*(bind(t) for t in entries)) if entries else set()
            result.detours.append((bound_entries, next(iter(bind(resume)))))
        result.resumes |= inner.resumes


LIBRARY = ["platform", "core", "net", "ftp", "local", "otp", "api"]
SETTER = re.compile(r"inline void goTo\(ChannelRecord& record, State next\) \{ record\.step\.nextState = ")


def check_one_writer():
    """The picture holds only while goTo is the one writer of nextState."""
    for layer in LIBRARY:
        for path in sorted((ROOT / layer).rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            text = blank_literals(path.read_text())
            for line in text.splitlines():
                if re.search(r"\bnextState\s*(=[^=]|\+\+|--|[-+*/|&]=)", line) and not SETTER.search(line):
                    raise SystemExit(f"{path.relative_to(ROOT)} writes nextState outside goTo: {line.strip()}")


def read_moves(state_names):
    check_one_writer()
    functions = {}
    rows_of = {}
    for path in sorted(SOURCES.glob("*.cpp")):
        text = blank_literals(path.read_text())
        for name, function in read_functions(text).items():
            if name in functions:
                raise SystemExit(f"{name} is defined twice in ftp/: the moves cannot be told apart")
            functions[name] = function
        rows_of.update(read_row_tables(text))
    row_fields = {field for row in rows_of.values() for field in row}
    reader = Reader(functions, state_names, row_fields)
    edges = {}  # (from, to) -> label
    resumers = set()
    detours = []
    direct = {name: set() for name in state_names}
    for name in state_names:
        function = "state" + name
        if function not in functions:
            raise SystemExit(f"state {name} has no function {function} in ftp/")
        summary = reader.summary(function)
        for kind, target in summary.moves:
            if kind == "row":
                if target not in rows_of.get(name, {}):
                    raise SystemExit(f"{function} moves to its row's {target}, but {name} stands in "
                                     "no row that has one")
                kind, target = "state", rows_of[name][target]
            if kind != "state":
                raise SystemExit(f"{function} moves to a parameter it does not have")
            direct[name].add(target)
            if target != name:
                edges[(name, target)] = ""
        if summary.resumes:
            resumers.add(name)
        detours += [(name, entries, resume) for entries, resume in summary.detours]
    # A detour goes back from the resuming states its entry states lead to.
    for source, entries, (_, resume) in detours:
        seen, todo = set(), [target for _, target in entries]
        while todo:
            state = todo.pop()
            if state in seen or state == IDLE:
                continue
            seen.add(state)
            # A state that resumes may also move on to one that resumes later
            # (a pipelined PASV reply resumes at once, or its connect does).
            if state in resumers:
                edges[(state, resume)] = RESUME_LABEL
            todo += sorted(direct[state])
    starts = []
    for name in functions:
        if name.startswith("xfr"):
            for kind, target in sorted(reader.summary(name).moves):
                if kind == "state" and target != IDLE:
                    starts.append((name, target))
    for move, label in LABELS.items():
        if move not in edges:
            raise SystemExit(f"a label for {move[0]} -> {move[1]}, a move the code does not make")
        edges[move] = label
    return edges, starts


# ---- drawing ------------------------------------------------------------------------

def make_dot(groups):
    order = [name for _, entries in groups for _, name in entries]
    number = {name: n for _, entries in groups for n, name in entries}
    edges, starts = read_moves(set(order))
    unknown = sorted({n for move in edges for n in move if n != IDLE} - set(order))
    reached = {n for move in edges for n in move} | {state for _, state in starts}
    unused = [name for name in order if name not in reached]
    if unknown or unused:
        raise SystemExit(f"states.h and the moves disagree: not in states.h {unknown}, "
                         f"without a move {unused}")

    out = [
        "// Generated by tools/gen_state_diagram.py from ftp/states.h and the goTo calls of ftp/; "
        "do not edit.",
        "digraph states {",
        '  graph [rankdir=TB, fontname="Helvetica", fontsize=12, nodesep=0.25, ranksep=0.45,',
        '         label="A state repeats (the driver returns the same state) until what it waits for '
        'has arrived: a reply, a block or piece of data;\\nany failure leaves through the error exit '
        'to state 0 with a negative result.", labelloc=b];',
        '  node [shape=box, style="rounded,filled", fillcolor="#f4f6fb", fontname="Helvetica", fontsize=10];',
        '  edge [fontname="Helvetica", fontsize=9, color="#445566"];',
        '  s0 [label="0\\nidle", shape=circle, fillcolor="#dde8d4"];',
    ]
    # Each group ends in a state 0 of its own, which keeps the edges short.
    group_of = {}
    for index, (group, entries) in enumerate(groups):
        out.append(f"  subgraph cluster_{index} {{")
        out.append(f'    label="{GROUP_LABELS[group]}"; style="rounded,dashed"; color="#99aabb";')
        for n, name in entries:
            group_of[name] = index
            out.append(f'    s{n} [label="{n}\\n{label_of(name)}"];')
        if any(target == IDLE and group_of.get(source) == index for source, target in edges):
            out.append(f'    {END}{index} [label="0", shape=doublecircle, fillcolor="#dde8d4", '
                       'width=0.3, fixedsize=true];')
        out.append("  }")
    for function, state in sorted(starts, key=lambda start: order.index(start[1])):
        out.append(f'  s0 -> s{number[state]} [label="{function}", color="#2a7a2a", '
                   'fontcolor="#2a7a2a"];')
    position = {name: i for i, name in enumerate(order)}
    position[IDLE] = len(order)
    for source, target in sorted(edges, key=lambda move: (position[move[0]], position[move[1]])):
        label = edges[(source, target)]
        target_name = f"{END}{group_of[source]}" if target == IDLE else f"s{number[target]}"
        attributes = f' [label="{label}"]' if label else ""
        out.append(f"  s{number[source]} -> {target_name}{attributes};")
    # The command pairs (send, reply) stand in rows of three rather than in one long row.
    commands = next((entries for group, entries in groups if group == "Command"), [])
    pairs = list(zip(commands[0::2], commands[1::2]))
    for above, below in zip(pairs, pairs[3:]):
        out.append(f"  s{above[1][0]} -> s{below[0][0]} [style=invis];")
    out.append("}")
    return "\n".join(out) + "\n"


def label_of(name):
    return re.sub(r"(?<=[a-z])(?=[A-Z])", " ", name).lower()


def graphviz_version():
    """The version of the installed Graphviz, or None."""
    if shutil.which("dot") is None:
        return None
    shown = subprocess.run(["dot", "-V"], capture_output=True, text=True)
    found = re.search(r"version (\S+)", shown.stderr + shown.stdout)
    return found.group(1) if found else None


def draw_svg(dot):
    return subprocess.run(["dot", "-Tsvg"], input=dot, check=True, capture_output=True,
                          text=True).stdout


def check(dot):
    if not DOT.exists() or DOT.read_text() != dot:
        print(f"{DOT.relative_to(ROOT)} is out of date: run tools/gen_state_diagram.py", file=sys.stderr)
        return 1
    print(f"{DOT.relative_to(ROOT)} matches ftp/states.h and the moves of ftp/")
    # Another Graphviz version lays the graph out differently: the SVG is
    # compared only when the one installed made it.
    made_by = re.search(r"Generated by graphviz version (\S+)", SVG.read_text()) if SVG.exists() else None
    version = graphviz_version()
    if version is None or made_by is None or made_by.group(1) != version:
        print(f"{SVG.relative_to(ROOT)} not compared: it needs the Graphviz that made it "
              f"({made_by.group(1) if made_by else 'unknown'}), installed: {version or 'none'}")
        return 0
    if draw_svg(dot) != SVG.read_text():
        print(f"{SVG.relative_to(ROOT)} is out of date: run tools/gen_state_diagram.py", file=sys.stderr)
        return 1
    print(f"{SVG.relative_to(ROOT)} matches it")
    return 0


def main(argv):
    dot = make_dot(read_states(STATES_H.read_text()))
    if "--check" in argv:
        return check(dot)
    DOT.write_text(dot)
    print(f"wrote {DOT.relative_to(ROOT)}")
    if graphviz_version() is None:
        print("Graphviz is not installed: docs/states.svg left as it is (apt-get install graphviz)")
        return 0
    SVG.write_text(draw_svg(dot))
    print(f"wrote {SVG.relative_to(ROOT)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
