#!/usr/bin/python3
"""The report of a chaos run (bench/chaos.sh).

    chaos_report.py OUT_DIR             the report of one run, in Markdown
    chaos_report.py --table OUT_DIR...  the summary table of several runs

OUT_DIR holds what chaos_driver wrote (summary.json, ops.tsv, samples.jsonl,
logs/) and what chaos_server.py wrote (server.jsonl). The driver's verdict
on each operation that returned 0 ("false": its file, upload, listing or
reply is not what the server meant) is refined with the server's record of
the same tag:

  false success     the result is wrong and the wire carried evidence the
                    library could have seen: a reset, a data connection
                    under TLS closed without close_notify, a size announced
                    in the 150 and not met, data still coming after the 226,
                    a reply that is not the command's, junk in place of a
                    reply, a refusal, a connection closed mid-reply
  undetectable lie  the result is wrong but the wire shows nothing: a data
                    connection ended in order (FIN; under TLS after
                    close_notify) before its end, then the server's own 226,
                    and no size announced anywhere (a listing; a RETR whose
                    150 names no size). Each is checked against the
                    server's record; one that fails the check is a false
                    success
  misread reply     the result is right (the server did log in, change the
                    directory, answer the command), but the library took
                    another text for its reply: a line cut short, a junk
                    line, another command's reply
"""
import re
import collections
import importlib.util
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("chaos_server", os.path.join(HERE, "chaos_server.py"))
chaos_server = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(chaos_server)
EXPECTED = {}
for table in (chaos_server.CONTROL_FAULTS, chaos_server.DATA_FAULTS, chaos_server.UPLOAD_FAULTS,
              chaos_server.PASV_FAULTS):
    EXPECTED.update({name: value[1] for name, value in table.items()})

DATA_COMMANDS = {"RETR", "LIST", "NLST", "STOR", "APPE"}
DATA_PARTS = {"PBSZ", "PROT", "PASV", "PORT"}
LOGIN_PARTS = {"GREETING", "AUTH"}
# The command that carries each operation's tag, and its success code.
TAGGED = {"connect": ("PASS", 230), "reconnect": ("PASS", 230), "get": ("RETR", 226),
          "get+abort": ("RETR", 226), "put": ("STOR", 226), "list": (None, 226),
          "size": ("SIZE", 213), "cwd": ("CWD", 250), "raw": ("SITE", 200),
          # untagged: their records are the operation's by their place in the session
          "type": ("TYPE", 200), "noop": ("NOOP", 200)}


def load(out):
    with open(os.path.join(out, "summary.json")) as f:
        summary = json.load(f)
    ops = []
    with open(os.path.join(out, "ops.tsv")) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            fields = line.rstrip("\n").split("\t")
            ops.append(dict(zip(header, fields)))
    records = []
    path = os.path.join(out, "server.jsonl")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                try:
                    records.append(json.loads(line))
                except ValueError:
                    pass  # a line cut by the server's stop
    return summary, ops, records


DATA_KINDS = {"get", "get+abort", "put", "list"}
SLOW_STEP_US = 50000  # a step this long holds up the thread's other channels noticeably
# The order of a data operation's commands: a second command of the same or
# an earlier rank belongs to the next operation.
DATA_RANK = {"PBSZ": 0, "PROT": 1, "PASV": 2, "PORT": 2, "RETR": 3, "LIST": 3, "NLST": 3, "STOR": 3, "APPE": 3}
OWN_OPERATION = {"TYPE": "type", "NOOP": "noop", "QUIT": "close"}


def attribute(records, ops):
    """tag -> the server's records of that operation; and the records that
    belong to none. A server session is tied to the login that opened it by
    the login's tag (USER, PASS) or, when it ended before USER, by the local
    port of the login's control connection; the session's records then go to
    the operations of that session in order: a tagged record to its tag, an
    untagged part (greeting, AUTH; PBSZ, PROT, PASV, PORT) to the login or
    data operation it is part of, TYPE, NOOP and QUIT to the next operation
    that sends them."""
    by_session = collections.defaultdict(list)
    for record in records:
        by_session[record["s"]].append(record)
    ops_of_session = collections.defaultdict(list)
    logins_by_port = collections.defaultdict(list)
    for op in sorted(ops, key=lambda op: float(op.get("start_wall") or 0)):
        ops_of_session[op.get("session", "")].append(op)
        if op["kind"] in ("connect", "reconnect") and op.get("local_port", "0") != "0":
            logins_by_port[op["local_port"]].append(op)
    by_tag = collections.defaultdict(list)
    unattributed = []
    for session in by_session.values():
        session.sort(key=lambda r: r["i"])
        session_tag = next((r["tag"] for r in session if r["cmd"] in ("USER", "PASS") and r.get("tag")), None)
        if session_tag is None and session and session[0].get("peer"):
            # The login on that port that started last before the greeting.
            candidates = [op for op in logins_by_port.get(str(session[0]["peer"]), [])
                          if float(op["start_wall"]) <= session[0]["t"] + 1.0]
            if candidates:
                session_tag = max(candidates, key=lambda op: float(op["start_wall"]))["tag"]
        mine = ops_of_session.get(session_tag, []) if session_tag else []
        index = {op["tag"]: n for n, op in enumerate(mine)}
        seen = [set() for _ in mine]  # the commands attributed to each operation
        at = 0  # the operation the latest record belonged to
        for record in session:
            cmd = record["cmd"]
            if cmd == "END":
                continue
            tag = record.get("tag")
            target = None
            if tag and tag in index:
                target = index[tag]
            elif not mine:
                target = None
            elif cmd in ("GREETING", "AUTH", "USER", "PASS"):
                target = 0
            elif cmd in DATA_RANK:
                rank = DATA_RANK[cmd]
                current = mine[at]
                if (current["kind"] in DATA_KINDS
                        and all(DATA_RANK.get(c, -1) < rank for c in seen[at] if c in DATA_RANK)):
                    target = at
                else:
                    target = next((n for n in range(at + 1, len(mine)) if mine[n]["kind"] in DATA_KINDS), None)
            elif cmd in OWN_OPERATION:
                kind = OWN_OPERATION[cmd]
                target = next((n for n in range(at + 1, len(mine)) if mine[n]["kind"] == kind), None)
            if target is None:
                unattributed.append(record)
                continue
            at = target
            seen[target].add(cmd)
            by_tag[mine[target]["tag"]].append(record)
    return by_tag, unattributed


def faults_of(records):
    return ["%s:%s" % (r["cmd"], scenario(r)) for r in records if r.get("fault")]


def refine(op, records, mode):
    """The final verdict of one operation, with the reason."""
    verdict, why = op["verdict"], op.get("why", "")
    kind = op["kind"]
    command, success = TAGGED.get(kind, (None, None))
    # records holds only this operation's records (attribute)
    own = [r for r in records if r["cmd"] in (("LIST", "NLST") if kind == "list" else (command,))]
    server_reply = own[-1].get("reply") if own else None
    if verdict == "false":
        if kind in ("get", "get+abort", "list"):
            data = [r for r in records if r["cmd"] in ("RETR", "LIST", "NLST")]
            clean = no_evidence(data[-1], mode) if data else None
            if clean:
                return "lie", why + " (%s)" % clean
            shown = evidence(op, records, mode)
            return "false", why + ((" (%s)" % shown) if shown else "")
        if kind == "put":
            shown = evidence(op, records, mode)
            return "false", why + ((" (%s)" % shown) if shown else "")
        if kind == "size":
            return "false", why
        taken = why.split("'")[1] if why.count("'") >= 2 else ""
        if kind == "raw":
            # Its reply is its result: another text is a wrong result, a
            # reply cut short only a misread one.
            expected = "200 ECHO " + op["tag"]
            if taken and expected.startswith(taken) and own and server_reply == success:
                return "misread", why + " (cut short; the server answered %d)" % success
            return "false", why + " (the server answered %s)" % server_reply
        if kind in ("connect", "reconnect", "cwd", "type", "noop"):
            if own and server_reply == success and own[-1].get("fault") not in ("drop", "reset", "junk_only"):
                return "misread", why + " (the server answered %d)" % success
            if not own:
                return "false", why + " (the server never received the command)"
            return "false", why + " (the server answered %s)" % server_reply
        return "false", why
    if verdict == "ok" and own and command is not None:
        if server_reply is not None and server_reply >= 400:
            return "false", "returned 0 though the server answered %d" % server_reply
        if server_reply is None and kind in ("get", "get+abort", "put", "list"):
            return "misread", "returned 0 though the server sent no final reply (%s)" % (own[-1].get("fault"),)
    return verdict, why


def analyse(out):
    summary, ops, records = load(out)
    by_tag, unattributed = attribute(records, ops)
    for op in ops:
        op["final"], op["reason"] = refine(op, by_tag.get(op["tag"], []), summary["mode"])
    return summary, ops, records, by_tag, unattributed


def ms(us):
    us = int(us)
    if us < 1000:
        return "%d µs" % us
    return "%.1f ms" % (us / 1000.0) if us < 1000000 else "%.2f s" % (us / 1e6)


def announced(record):
    """The size the record's 150 named, or None. Servers older than the
    "announced" field named it in every RETR."""
    if "announced" in record:
        return record["announced"]
    return record.get("size") if record["cmd"] == "RETR" else None


def scenario(record):
    """The fault's name in the scenario table: a cut in order splits by
    whether the 150 named the size."""
    fault = record.get("fault")
    if fault == "fin_early":
        return fault + (", size in the 150" if announced(record) is not None else ", no size")
    return fault


def expected(record):
    """What a correct client makes of the record's fault. A data connection
    ended in order before its end, then 226, is invisible unless the 150
    named the size."""
    fault = record.get("fault")
    if fault == "fin_early":
        return "fail" if announced(record) is not None else "lie"
    return EXPECTED.get(fault, "?")


def sent_of(record):
    match = re.search(r"sent (\d+) of (\d+)", record.get("detail", ""))
    return (int(match.group(1)), int(match.group(2))) if match else (None, None)


def no_evidence(record, mode):
    """Why the server's record of a download or listing shows a cut that the
    wire did not (the list of checks passed), or None when the wire carried
    evidence: no size in the 150, an orderly end (FIN, under TLS after
    close_notify), the 226 after the end, and less sent than the whole."""
    if record.get("fault") != "fin_early" or record["cmd"] not in ("RETR", "LIST", "NLST"):
        return None
    detail = record.get("detail", "")
    sent, whole = sent_of(record)
    notify = re.search(r"close_notify ([^,]+)", detail)
    notify = notify.group(1) if notify else "?"
    checks = [announced(record) is None, record.get("reply") == 226, "end fin" in detail,
              sent is not None and sent < whole,
              notify.startswith("yes") if mode == "tls" else notify == "-"]
    if not all(checks):
        return None
    return "150 with no size, %d of %d sent, %s, 226" % (
        sent, whole, "close_notify then FIN" if mode == "tls" else "FIN")


def evidence(op, records, mode):
    """What the wire showed of a wrong download, listing or upload, for the
    report."""
    data = [r for r in records if r["cmd"] in ("RETR", "LIST", "NLST", "STOR", "APPE")]
    if not data:
        return ""
    record = data[-1]
    fault = record.get("fault")
    detail = record.get("detail", "")
    if record["cmd"] in ("STOR", "APPE"):
        if fault == "up_cut_reset":
            whole = re.search(r"expected (\d+)", op.get("why", ""))
            received = re.search(r"received (\d+)", detail)
            text = "the server reset the data connection after reading %s" % (received.group(1) if received else "?")
            if "pending_at_cut" in record and whole and received and mode == "plain":
                queued = int(received.group(1)) + record["pending_at_cut"]
                text += (", with the whole file already on its side (the client had sent all: only a wait for the "
                         "server's end after the client's own shows the reset)" if queued >= int(whole.group(1))
                         else ", %d of %s on its side (the client was still sending)" % (queued, whole.group(1)))
            return text
        return "upload fault %s (%s)" % (fault, detail)
    size = announced(record)
    sent, whole = sent_of(record)
    if fault == "fin_early" and size is not None:
        library = ("; the channel was in ASCII (no xfrSetMode 'B' yet): the library checks the size only in binary"
                   if op.get("lib_type") == "A" else "")
        return "the 150 announced %d bytes, %s came in order%s" % (size, sent, library)
    if fault in ("reset_data", "tls_no_notify", "tls_no_notify_full", "early_226", "stall_long"):
        return {"reset_data": "a reset", "tls_no_notify": "FIN without close_notify",
                "tls_no_notify_full": "FIN without close_notify", "early_226": "data still coming after the 226",
                "stall_long": "a pause past the data wait"}[fault] + " (%s)" % detail
    if fault == "fin_early":
        return "a cut in order that fails the check of an undetectable lie (%s)" % detail
    return "%s (%s)" % (fault or "no data fault", detail)


def row(summary, ops, by_tag):
    counts = collections.Counter(op["final"] for op in ops)
    fds, rss = summary["fds"], summary["rss_kib"]
    return {
        "mode": summary["mode"], "seconds": summary["seconds"], "operations": summary["operations"],
        "false": counts["false"], "lies": counts["lie"],
        "misread": counts["misread"], "hangs": summary["hangs"],
        "longest": ms(summary["step_max_us"]), "p99": ms(summary["step_p99_us"]),
        "busy_p99": ms(summary["busy_step_p99_us"]),
        "fds": "%d / %d / %d" % (fds["start"], fds["middle"], fds["end"]),
        "fds_after": "%d / %d" % (fds["closed"], fds["released"]),
        "rss": "%.1f / %.1f / %.1f" % (rss["start"] / 1024, rss["middle"] / 1024, rss["end"] / 1024),
    }


TABLE_HEAD = ("| mode | seconds | operations | false successes | undetectable lies | misread replies | hangs "
              "| longest step | p99 step | p99 step without 9999 | descriptors start / middle / end "
              "| descriptors closed / released | RSS MiB start / middle / end |\n"
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|---|")


def table_line(r):
    return ("| %(mode)s | %(seconds)s | %(operations)s | %(false)s | %(lies)s | %(misread)s | %(hangs)s "
            "| %(longest)s | %(p99)s | %(busy_p99)s | %(fds)s | %(fds_after)s | %(rss)s |" % r)


def context(tag, by_tag):
    lines = []
    for r in by_tag.get(tag, []):
        text = "%s%s -> %s" % (r["cmd"], (" [" + r["fault"] + "]") if r.get("fault") else "", r.get("reply"))
        if r.get("detail"):
            text += " (" + r["detail"] + ")"
        if r.get("fault_on"):
            text += " (fault on the %s)" % r["fault_on"]
        lines.append(text)
    return "; ".join(lines) or "no server record"


def previous_in_session(op, by_tag, records_by_session, session_of_tag):
    """The session's record just before the operation, for replies that may
    be another command's, or for a command that never reached the server."""
    own = by_tag.get(op["tag"])
    if own:
        session = records_by_session[own[0]["s"]]
        first = min(r["i"] for r in own)
        before = [r for r in session if r["i"] < first]
    else:
        number = session_of_tag.get(op.get("session"))
        if number is None:
            return ""
        start = float(op.get("start_wall") or 0)
        before = [r for r in records_by_session[number] if r["t"] <= start + 0.05]
    if not before:
        return ""
    before.sort(key=lambda r: r["i"])
    return "before it: " + "; ".join(
        "%s%s -> %s%s" % (r["cmd"], (" [" + r["fault"] + "]") if r.get("fault") else "", r.get("reply"),
                          (" (%s)" % r["end"]) if r.get("end") else "") for r in before[-3:])


def report(out):
    summary, ops, records, by_tag, unattributed = analyse(out)
    records_by_session = collections.defaultdict(list)
    for r in records:
        records_by_session[r["s"]].append(r)
    session_of_tag = {}  # a login's tag -> its server session
    for tag, recs in by_tag.items():
        if recs and recs[0]["cmd"] in ("GREETING", "AUTH", "USER", "PASS"):
            session_of_tag[tag] = recs[0]["s"]
    p = []
    p.append("# Chaos run: %s, %s s, %d channels, waits %d ms, seed %s\n" % (
        summary["mode"], summary["seconds"], summary["channels"], summary["wait_ms"], summary["seed"]))
    p.append(TABLE_HEAD)
    p.append(table_line(row(summary, ops, by_tag)))
    p.append("")
    p.append("xfrDriver calls: %d (%d that ran a step, %d that returned 9999 after sleeping); p99.9 %s; "
             "longest step that ran a state %s, p99 %s; longest 9999 %s. Longest operation start call %s; "
             "longest xfrClose at the end (AUTO_CALL on) %s." % (
                 summary["steps"], summary["busy_steps"], summary["waited_steps"], ms(summary["step_p999_us"]),
                 ms(summary["busy_step_max_us"]), ms(summary["busy_step_p99_us"]), ms(summary["waited_step_max_us"]),
                 ms(summary["start_call_max_us"]), ms(summary["final_close_max_us"])))
    if "steps_over_100ms" in summary:  # not in the summaries of older drivers
        p.append("")
        p.append("Steps of 100 ms or more: %d, %.1f s in all, during which no other channel of the thread was "
                 "driven (of a run of %s s)." % (summary["steps_over_100ms"],
                                                   summary["ms_in_steps_over_100ms"] / 1000.0, summary["seconds"]))
    if "steps_over_50ms" in summary:
        p.append("Steps of 50 ms or more: %d, %.1f s in all." % (summary["steps_over_50ms"],
                                                                 summary["ms_in_steps_over_50ms"] / 1000.0))
    fds, rss = summary["fds"], summary["rss_kib"]
    p.append("")
    p.append("Descriptors: %d before xfrAttach, %d at %.0f s, %d at %.0f s, %d at %.0f s (most %d), %d after "
             "every xfrClose, %d after xfrRelease. RSS (MiB): %.1f before xfrAttach, %.1f, %.1f, %.1f at the same "
             "times, %.1f after xfrRelease." % (
                 fds["before_attach"], fds["start"], summary["sample_times"][0], fds["middle"],
                 summary["sample_times"][1], fds["end"], summary["sample_times"][2], fds["most"], fds["closed"],
                 fds["released"], rss["before_attach"] / 1024, rss["start"] / 1024, rss["middle"] / 1024,
                 rss["end"] / 1024, rss["released"] / 1024))

    p.append("\n## Operations by kind and result\n")
    kinds = sorted({op["kind"] for op in ops})
    p.append("| operation | run | ok | false success | undetectable lie | misread reply | failed | hang "
             "| aborted by the driver | results (code: count) | longest | longest step |")
    p.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|")
    for kind in kinds:
        mine = [op for op in ops if op["kind"] == kind]
        c = collections.Counter(op["final"] for op in mine)
        codes = collections.Counter(int(op["result"]) for op in mine if op["final"] not in ("hang", "aborted"))
        p.append("| %s | %d | %d | %d | %d | %d | %d | %d | %d | %s | %s | %s |" % (
            kind, len(mine), c["ok"] + c["unchecked"], c["false"], c["lie"], c["misread"], c["fail"], c["hang"],
            c["aborted"], ", ".join("%d: %d" % kv for kv in sorted(codes.items())),
            "%d ms" % summary["longest_op_ms"].get(kind, 0),
            ms(summary["longest_step_us_by_kind"].get(kind, 0))))

    def listing(title, wanted, limit=60):
        chosen = [op for op in ops if op["final"] == wanted]
        p.append("\n## %s (%d)\n" % (title, len(chosen)))
        if not chosen:
            p.append("None.")
            return
        by_cause = collections.Counter()
        for op in chosen:
            faults = faults_of(by_tag.get(op["tag"], [])) or ["no fault on its commands"]
            mode = op["mode"] if op["kind"] in DATA_KINDS else ""
            by_cause[(op["kind"], mode, ", ".join(faults))] += 1
        p.append("| operation | data connection | faults the server put into it | count |")
        p.append("|---|---|---|---:|")
        for (kind, mode, faults), n in by_cause.most_common():
            p.append("| %s | %s | %s | %d |" % (kind, mode, faults, n))
        p.append("")
        for op in chosen[:limit]:
            p.append("- `%s` %s %s (ch %s, %s ms, states %s): %s. Server: %s. %s" % (
                op["tag"], op["kind"], op["what"], op["ch"], op["ms"], op["states"], op["reason"],
                context(op["tag"], by_tag), previous_in_session(op, by_tag, records_by_session, session_of_tag)))
        if len(chosen) > limit:
            p.append("- ... and %d more (ops.tsv)" % (len(chosen) - limit))

    listing("False successes: 0 with a wrong result, with evidence on the wire", "false")
    listing("Undetectable lies: 0 with a wrong result, nothing on the wire (checked in the server's record)", "lie")
    listing("Misread replies: 0 with the right result, but not on the command's own reply", "misread")
    listing("Hangs: operations past three times their waits", "hang")

    p.append("\n## The longest xfrDriver steps\n")
    p.append("State before the call (what the previous call returned) and what the call returned; the "
             "server's faults in that operation.\n")
    p.append("| step | channel | operation | tag | state before -> result | at | server |")
    p.append("|---:|---:|---|---|---|---:|---|")
    op_of_tag = {op["tag"]: op for op in ops}
    for s in summary["long_steps"][:12]:
        server = context(s["tag"], by_tag)
        if s["tag"] in op_of_tag and server == "no server record":
            server += "; " + previous_in_session(op_of_tag[s["tag"]], by_tag, records_by_session, session_of_tag)
        p.append("| %s | %d | %s | `%s` | %d -> %d | %.1f s | %s |" % (
            ms(s["us"]), s["ch"], s["kind"], s["tag"], s["from"], s["result"], s["at_s"], server))
    slow = collections.Counter()
    slow_ops = []
    for op in ops:
        if int(op["longest_step_us"]) >= SLOW_STEP_US:
            faults = ", ".join(faults_of(by_tag.get(op["tag"], [])))
            if not faults:
                before = previous_in_session(op, by_tag, records_by_session, session_of_tag)
                ended = before.rsplit("END -> None (", 1)
                faults = ("none; the server had ended the session: " + ended[1].rstrip(")")
                          if len(ended) == 2 else "none")
            slow[(op["kind"], op["step_from"], op["step_result"], faults)] += 1
            slow_ops.append((op, faults))
    if slow:
        p.append("\nOperations with a step of %d ms or more (their longest step), by state and fault:\n"
                 % (SLOW_STEP_US // 1000))
        p.append("| operation | state before -> result | faults | count |")
        p.append("|---|---|---|---:|")
        for (kind, a, b, faults), n in slow.most_common(40):
            p.append("| %s | %s -> %s | %s | %d |" % (kind, a, b, faults, n))
        p.append("\nEach of them, longest step first (`logs/TAG.longstep.this.log` is the library's log):\n")
        p.append("| tag | operation | longest step | state before -> result | result | states | faults |")
        p.append("|---|---|---:|---|---:|---|---|")
        slow_ops.sort(key=lambda entry: -int(entry[0]["longest_step_us"]))
        for op, faults in slow_ops[:80]:
            p.append("| `%s` | %s %s | %s | %s -> %s | %s | %s | %s |" % (
                op["tag"], op["kind"], op["mode"] if op["kind"] in DATA_KINDS else "", ms(op["longest_step_us"]),
                op["step_from"], op["step_result"], op["result"], op["states"], faults))
        if len(slow_ops) > 80:
            p.append("\n... and %d more (ops.tsv)." % (len(slow_ops) - 80))

    p.append("\n## Scenarios: the server's misbehaviours and what the client made of them\n")
    p.append("Each fault the server injected, by command; \"expected\" is what a correct client does "
             "(\"lie\": the wire shows nothing wrong, only the server's own record does: a cut in order, 226, "
             "and no size in the 150). The outcome is that of the operation the command belongs to "
             "(\"no operation\": a session the report could not tie to one of the driver's logins).\n")
    outcome_of = {}
    for op in ops:
        outcome_of[op["tag"]] = op["final"]
    scen = collections.defaultdict(collections.Counter)
    for tag, recs in by_tag.items():
        for r in recs:
            if r.get("fault"):
                scen[(r["cmd"], scenario(r), expected(r))][outcome_of.get(tag, "none")] += 1
    for r in unattributed:
        if r.get("fault"):
            scen[(r["cmd"], scenario(r), expected(r))]["none"] += 1
    p.append("| command | fault | expected | injected | ok | false success | undetectable lie | misread | failed "
             "| hang | aborted | no operation |")
    p.append("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for (cmd, fault, wanted), c in sorted(scen.items()):
        p.append("| %s | %s | %s | %d | %d | %d | %d | %d | %d | %d | %d | %d |" % (
            cmd, fault, wanted, sum(c.values()), c["ok"] + c["unchecked"], c["false"], c["lie"],
            c["misread"], c["fail"], c["hang"], c["aborted"], c["none"]))
    unreached = collections.Counter(r["fault_unreached"] for r in records if r.get("fault_unreached"))
    if unreached:
        p.append("\nDrawn but not reached, so not counted above (a cut past the end of a short upload or an "
                 "empty file): %s." % ", ".join("%s %d" % kv for kv in sorted(unreached.items())))
    commands = collections.Counter(r["cmd"] for r in records if r["cmd"] != "END")
    faulted = collections.Counter(r["cmd"] for r in records if r.get("fault"))
    sessions = len({r["s"] for r in records})
    p.append("\nServer: %d sessions, %d commands (%s), %d with a fault." % (
        sessions, sum(commands.values()),
        ", ".join("%s %d" % kv for kv in commands.most_common()), sum(faulted.values())))
    ends = collections.Counter(r.get("end", "").split(":")[0] for r in records if r["cmd"] == "END")
    p.append("Session ends: %s." % ", ".join("%s %d" % kv for kv in ends.most_common()))
    if os.path.isdir(os.path.join(out, "logs")):
        p.append("\nThe library's log of each operation listed above (and of the one before it on its channel) "
                 "is in `%s/logs/`, named by tag." % out)
    return "\n".join(p) + "\n"


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "--table":
        print(TABLE_HEAD)
        for out in sys.argv[2:]:
            summary, ops, _, by_tag, _ = analyse(out)
            print(table_line(row(summary, ops, by_tag)))
        return 0
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    sys.stdout.write(report(sys.argv[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
