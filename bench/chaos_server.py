#!/usr/bin/python3
"""The misbehaving FTP server of the chaos run (bench/chaos.sh).

    chaos_server.py --root DIR --expect DIR --port-file FILE --log FILE
                    [--seed S] [--fault-rate R] [--client-wait-ms MS]
                    [--quiet-file FILE] [--unsized-share F]
                    [--tls --cert PEM --key PEM]

Listens on 127.0.0.1 only (a free port, written to --port-file once it
listens) and serves a fixed tree:

    /files     eight files of known sizes and seeded random bytes, made in
               ROOT/files at start-up
    /sub       an empty directory with a long listing (300 names)
    /incoming  where uploads land (ROOT/incoming)

and writes the listings the client must receive to --expect (LIST_files.txt,
NLST_files.txt, LIST_sub.txt, NLST_sub.txt).

Each command (and the greeting) misbehaves with probability --fault-rate, in
one of the ways of CONTROL_FAULTS, and a transfer's data connection in one of
DATA_FAULTS or UPLOAD_FAULTS; the choice comes from a generator seeded by
--seed and the session's number. Every misbehaviour is written to --log, one
JSON object per command: the session, the command, its tag, the fault, the
final reply code and what happened to the data ("sent 409600 of 1000000,
close_notify no, end fin"; whether the 150 named the size, "announced"),
so that the chaos driver's results can be told
apart: a success after a fault the client cannot see on the wire from one
that the library should have refused. With --quiet-file present, no more
faults are injected (the driver's shutdown).

The 150 of a RETR names the size ("(1000 bytes)") but for a share of them
(--unsized-share, 0.25, drawn by a generator of its own so that the faults
of a seed stay the same); a listing's 150 never does. Only then is a data
connection ended in order before its end, then 226, invisible on the wire.

Tags: the driver gives every operation a tag: the password of a login, the
argument of SITE ECHO, and "@TAG" after a name (RETR /files/big.bin@c05n17),
which the server strips and logs. An upload's name keeps its tag, so every
upload lands in a file of its own.

With --tls the server speaks FTP over TLS, explicit (AUTH TLS; PBSZ, PROT
P), its data connections in TLS after PROT P. The stdlib only; one thread a
session.
"""
import argparse
import fcntl
import json
import os
import random
import socket
import ssl
import struct
import sys
import termios
import threading
import time

# (name, size): the sizes differ, so that a SIZE reply names its file.
FILES = [
    ("empty.bin", 0),
    ("one.bin", 1),
    ("small.bin", 1000),
    ("block.bin", 16384),
    ("odd.bin", 65537),
    ("mid.bin", 409603),
    ("large.bin", 1000000),
    ("big.bin", 3000001),
]
SUB_NAMES = ["entry %03d with spaces.txt" % n for n in range(300)]
DIRS = {"/", "/files", "/sub", "/incoming"}

# Misbehaviours of a reply: weight, and what the client should make of it
# ("ok": succeed; "fail": fail; "either": both are right).
CONTROL_FAULTS = {
    "split": (3, "ok"),            # the reply in 2 to 4 TCP segments with pauses
    "multiline": (2, "ok"),        # a multi-line reply, text lines padded
    # ... with an unpadded line of another code inside, which the server
    # should have padded: ending the reply there is no fault of the client
    "multiline_trap": (1, "either"),
    "delay_short": (2, "ok"),      # answered within the client's wait
    "late": (2, "fail"),           # answered after the client's wait
    "refuse4": (1, "fail"),        # 4xx in place of the reply
    "refuse5": (1, "fail"),        # 5xx in place of the reply
    "refuse_multiline": (1, "fail"),  # a multi-line 5xx with a 2xx line inside
    "garbage": (1, "ok"),          # a line without a reply code, then the reply
    "junk_only": (0.5, "fail"),    # a line without a reply code and no reply
    "drop": (0.5, "fail"),         # half the reply, then the connection closes
    "reset": (0.5, "fail"),        # the connection reset in place of the reply
    "double": (1, "ok"),           # the reply sent twice
}
# A download's or listing's data connection (after 150).
DATA_FAULTS = {
    # part of the data, an orderly close, 226: invisible on the wire unless
    # the 150 named the size (the report tells the two apart)
    "fin_early": (2, "lie"),
    "reset_data": (1, "fail"),      # part of the data, a reset, 226
    "stall_426": (2, "fail"),       # part, a pause within the data wait, close, 426
    "stall_426_long": (1, "fail"),  # part, a pause past the data wait, close, 426
    "slow_data": (2, "ok"),         # pauses within the waits, all of it, 226
    "stall_long": (1, "either"),    # a pause past the data wait, then the rest, 226
    "early_226": (2, "ok"),         # 226 sent while the rest of the data is still to come
    "data_first": (1, "ok"),        # all data and the close before the 150 (plain only)
    "tls_no_notify": (2, "fail"),   # part, FIN without close_notify, 226 (TLS only)
    "tls_no_notify_full": (1, "fail"),  # all data, FIN without close_notify, 226 (TLS only)
}
UPLOAD_FAULTS = {
    # part of the upload read, a reset, 226: the reset is on the wire, though
    # in plain FTP a client that has sent everything and closed no longer
    # sees it ("pending_at_cut" tells); under TLS no close_notify comes back
    "up_cut_reset": (1, "fail"),
    "up_cut_426": (1, "fail"),      # part read, close, 426
    "up_stall_426": (1, "fail"),    # no reading past the data wait, close, 426
    "up_slow": (2, "ok"),           # slow reading within the waits, 226
    "up_early_226": (1, "either"),  # 226 before the data has all come; stored whole
}
PASV_FAULTS = {
    "pasv_garbage": (1, "fail"),    # 227 without an address
    "pasv_dead_port": (1, "fail"),  # 227 naming a port nobody listens on
}
JUNK_LINES = [b"garbage\r\n", b"\x00\xff\xfe junk\r\n", b"12\r\n", b"99x nonsense\r\n",
              b"2000 a code of four digits\r\n", b"hello there\r\n"]


def listing_lines(directory):
    """The LIST and NLST texts of a directory, as bytes."""
    if directory == "/files":
        full = ["-rw-r--r--   1 chaos    chaos    %10d Jan 01  2026 %s" % (size, name)
                for name, size in FILES]
        names = [name for name, _ in FILES]
    elif directory == "/sub":
        full = ["-rw-r--r--   1 chaos    chaos    %10d Jan 01  2026 %s" % (n * 7, name)
                for n, name in enumerate(SUB_NAMES)]
        names = list(SUB_NAMES)
    elif directory == "/":
        full = ["drwxr-xr-x   2 chaos    chaos          4096 Jan 01  2026 %s" % d
                for d in ("files", "incoming", "sub")]
        names = ["files", "incoming", "sub"]
    else:
        full, names = [], []
    join = lambda lines: "".join(line + "\r\n" for line in lines).encode()
    return join(full), join(names)


class Log:
    def __init__(self, path):
        self.out = open(path, "a", buffering=1)
        self.lock = threading.Lock()

    def write(self, record):
        record["t"] = round(time.time(), 3)
        line = json.dumps(record, separators=(",", ":"))
        with self.lock:
            self.out.write(line + "\n")


class SessionEnded(Exception):
    """The control connection is gone (closed, reset, or ended by a fault)."""


class Session(threading.Thread):
    def __init__(self, server, conn, number):
        super().__init__(daemon=True)
        self.server = server
        self.conn = conn
        self.number = number
        self.rng = random.Random("%s:%d" % (server.args.seed, number))
        self.wait = server.args.client_wait_ms / 1000.0
        self.buffer = b""
        self.cwd = "/"
        self.user = None
        self.token = None
        self.logged_in = False
        self.prot_private = False
        self.pasv_listener = None
        self.port_address = None
        self.rest = 0
        self.type = "A"  # the transfer type the session is in (TYPE), A until the client says
        # Whether a RETR's 150 names the size, drawn apart from the faults so
        # that a seed gives the same faults with any --unsized-share.
        self.announce_rng = random.Random("%s:%d:announce" % (server.args.seed, number))
        self.commands = 0
        self.record = None  # the log record of the command being answered

    # ---- the wire ----------------------------------------------------------

    def send(self, data):
        try:
            self.conn.sendall(data)
        except (OSError, ssl.SSLError) as error:
            raise SessionEnded("send: %s" % error)

    def readline(self):
        while b"\n" not in self.buffer:
            try:
                chunk = self.conn.recv(4096)
            except (OSError, ssl.SSLError) as error:
                raise SessionEnded("recv: %s" % error)
            if not chunk:
                raise SessionEnded("closed by the client")
            self.buffer += chunk
            if len(self.buffer) > 8192:
                raise SessionEnded("line too long")
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.rstrip(b"\r").decode("latin-1")

    def reset_control(self):
        try:
            self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        self.conn.close()

    def choose(self, table, exclude=()):
        """A fault of table (by weight), or None; never one in exclude."""
        if self.server.quiet() or self.rng.random() >= self.server.args.fault_rate:
            return None
        names = [name for name in table if name not in exclude]
        weights = [table[name][0] for name in names]
        return self.rng.choices(names, weights)[0]

    def reply(self, code, text, fault=None, refusal=None):
        """Sends the reply code + text, misbehaving as fault says. refusal is
        the (code, text) sent in place of it by the refusing faults."""
        record = self.record
        if fault in ("refuse4", "refuse5", "refuse_multiline"):
            code, text = refusal or ((450, "chaos: not now") if fault == "refuse4"
                                     else (550, "chaos: refused"))
            if fault == "refuse_multiline":
                trap = 230 if code >= 400 else 530
                data = ("%d-chaos refuses this\r\n%d this line is text, not the end\r\n%d %s\r\n"
                        % (code, trap, code, text)).encode()
            else:
                data = ("%d %s\r\n" % (code, text)).encode()
        elif fault == "multiline":
            data = ("%d-chaos says: a reply of several lines\r\n %d padded text line\r\n"
                    "%d-another line\r\n%d %s\r\n" % (code, code, code, code, text)).encode()
        elif fault == "multiline_trap":
            other = 530 if code < 400 else 230
            data = ("%d-chaos says: a reply of several lines\r\n%d unpadded line of another code\r\n"
                    "%d %s\r\n" % (code, other, code, text)).encode()
        else:
            data = ("%d %s\r\n" % (code, text)).encode()
        if record is not None:
            record["reply"] = code
        if fault == "delay_short":
            time.sleep(self.rng.uniform(0.2, 0.6) * self.wait)
        elif fault == "late":
            pause = self.wait + self.rng.uniform(0.5, 2.0)
            if record is not None:
                record["late_by"] = round(pause - self.wait, 2)
            time.sleep(pause)
        if fault == "split":
            cuts = sorted(self.rng.sample(range(1, len(data)), min(len(data) - 1, self.rng.randint(1, 3))))
            start = 0
            for cut in cuts + [len(data)]:
                self.send(data[start:cut])
                start = cut
                if cut < len(data):
                    time.sleep(self.rng.uniform(0.05, 0.2))
        elif fault == "garbage":
            self.send(self.rng.choice(JUNK_LINES))
            self.send(data)
        elif fault == "junk_only":
            self.send(self.rng.choice(JUNK_LINES))
            if record is not None:
                record["reply"] = None
        elif fault == "drop":
            self.send(data[: max(1, len(data) // 2)])
            if record is not None:
                record["reply"] = None
            time.sleep(0.05)
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.conn.close()
            raise SessionEnded("dropped mid-reply")
        elif fault == "reset":
            if record is not None:
                record["reply"] = None
            self.reset_control()
            raise SessionEnded("reset in place of a reply")
        elif fault == "double":
            self.send(data + data)
        else:
            self.send(data)
        return code

    # ---- the session -------------------------------------------------------

    def run(self):
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn.settimeout(300)
        end = "closed"
        try:
            self.record = {"s": self.number, "i": 0, "cmd": "GREETING", "peer": self.conn.getpeername()[1]}
            fault = self.choose(CONTROL_FAULTS, exclude=("refuse5",))
            self.record["fault"] = fault
            try:
                code = self.reply(220, "chaos FTP server ready", fault, refusal=(421, "chaos: too busy"))
            finally:
                self.server.log.write(self.record)
            if code == 421:
                raise SessionEnded("refused at the greeting")
            while True:
                line = self.readline()
                self.commands += 1
                verb, _, argument = line.partition(" ")
                verb = verb.upper()
                self.record = {"s": self.number, "i": self.commands, "cmd": verb,
                               "arg": argument if verb != "PASS" else "***"}
                try:
                    if not self.dispatch(verb, argument):
                        end = "quit"
                        break
                finally:
                    self.server.log.write(self.record)
        except SessionEnded as ended:
            end = str(ended)
        except Exception as error:  # a bug of the chaos server: keep it visible
            end = "server error: %r" % error
            sys.stderr.write("chaos_server: session %d: %r\n" % (self.number, error))
        finally:
            self.close_pasv()
            try:
                self.conn.close()
            except OSError:
                pass
            self.server.log.write({"s": self.number, "i": self.commands + 1, "cmd": "END", "end": end})

    def split_tag(self, argument):
        name, at, tag = argument.rpartition("@")
        if not at:
            return argument, None
        self.record["tag"] = tag
        return name, tag

    def resolve(self, name):
        if not name.startswith("/"):
            name = (self.cwd.rstrip("/") + "/" + name)
        parts = []
        for part in name.split("/"):
            if part in ("", "."):
                continue
            if part == "..":
                if parts:
                    parts.pop()
                continue
            parts.append(part)
        return "/" + "/".join(parts)

    def file_bytes(self, path):
        directory, _, name = path.rpartition("/")
        if directory == "/files" and name in self.server.contents:
            return self.server.contents[name]
        return None

    def dispatch(self, verb, argument):
        """Runs one command; False after QUIT."""
        record = self.record
        if verb == "AUTH":
            fault = self.choose(CONTROL_FAULTS)
            record["fault"] = fault
            if not self.server.tls_context or argument.upper() not in ("TLS", "SSL"):
                self.reply(504, "AUTH not offered")
                return True
            code = self.reply(234, "AUTH TLS ok, start the handshake", fault, refusal=(534, "chaos: no TLS now"))
            if code == 234:
                self.buffer = b""
                self.conn.settimeout(self.wait * 3)
                try:
                    self.conn = self.server.tls_context.wrap_socket(self.conn, server_side=True)
                except (OSError, ssl.SSLError) as error:
                    record["detail"] = "control handshake failed: %s" % error
                    raise SessionEnded("control handshake failed")
                self.conn.settimeout(300)
            return True
        if verb == "USER":
            fault = self.choose(CONTROL_FAULTS)
            record["fault"] = fault
            self.user, _ = self.split_tag(argument)
            self.reply(331, "Password please", fault, refusal=(530, "chaos: no such user") if fault == "refuse5" else None)
            return True
        if verb == "PASS":
            fault = self.choose(CONTROL_FAULTS)
            record["fault"] = fault
            record["tag"] = argument
            self.token = argument
            code = self.reply(230, "User %s logged in, token %s" % (self.user, argument), fault,
                              refusal=(530, "chaos: login refused") if fault != "refuse4" else (421, "chaos: try again later"))
            self.logged_in = code == 230
            return True
        if verb == "QUIT":
            fault = self.choose(CONTROL_FAULTS)
            record["fault"] = fault
            self.reply(221, "Goodbye", fault)
            return False
        if not self.logged_in and verb not in ("FEAT", "SYST", "NOOP"):
            self.reply(530, "Please log in")
            return True
        if verb == "PASV":
            return self.pasv()
        if verb == "PORT":
            return self.port(argument)
        if verb in ("RETR", "LIST", "NLST"):
            return self.send_data(verb, argument)
        if verb in ("STOR", "APPE"):
            return self.receive_upload(verb, argument)
        fault = self.choose(CONTROL_FAULTS)
        record["fault"] = fault
        if verb == "PBSZ":
            self.reply(200, "PBSZ=0", fault)
        elif verb == "PROT":
            private = argument.strip().upper() == "P"
            code = self.reply(200, "Protection level %s" % ("private" if private else "clear"), fault)
            if code == 200:
                self.prot_private = private
        elif verb == "TYPE":
            if self.reply(200, "Type set to %s." % argument.strip().upper()[:1], fault) == 200:
                self.type = argument.strip().upper()[:1] or "A"
        elif verb == "NOOP":
            self.reply(200, "NOOP ok.", fault)
        elif verb == "SYST":
            self.reply(215, "UNIX Type: L8", fault)
        elif verb == "PWD":
            self.reply(257, '"%s" is the current directory' % self.cwd, fault)
        elif verb == "CWD":
            name, _ = self.split_tag(argument)
            target = self.resolve(name)
            if target not in DIRS:
                self.reply(550, "No such directory: %s" % target, None)
            elif self.reply(250, "Directory is now %s" % target, fault) == 250:
                self.cwd = target
        elif verb == "SIZE":
            name, _ = self.split_tag(argument)
            data = self.file_bytes(self.resolve(name))
            if data is None:
                self.reply(550, "No such file", None)
            else:
                self.reply(213, "%d" % len(data), fault)
        elif verb == "SITE":
            word, _, rest = argument.partition(" ")
            if word.upper() == "ECHO":
                record["tag"] = rest
                self.reply(200, "ECHO %s" % rest, fault)
            else:
                self.reply(502, "SITE %s not known" % word, None)
        elif verb == "REST":
            try:
                self.rest = int(argument)
                self.reply(350, "Restarting at %d" % self.rest, fault)
            except ValueError:
                self.reply(501, "REST needs a number", None)
        elif verb == "DELE":
            name, _ = self.split_tag(argument)
            path = self.resolve(name)
            if path.startswith("/incoming/"):
                try:
                    os.unlink(os.path.join(self.server.incoming, path.rsplit("/", 1)[1]))
                    self.reply(250, "Deleted", fault)
                except OSError:
                    self.reply(550, "No such file", None)
            else:
                self.reply(550, "Permission denied", None)
        elif verb == "ABOR":
            self.reply(226, "Nothing to abort", fault)
        else:
            self.reply(502, "Command not implemented", None)
        return True

    # ---- data connections --------------------------------------------------

    def close_pasv(self):
        if self.pasv_listener is not None:
            self.pasv_listener.close()
            self.pasv_listener = None

    def pasv(self):
        fault = self.choose({**CONTROL_FAULTS, **PASV_FAULTS})
        self.record["fault"] = fault
        self.close_pasv()
        self.port_address = None
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        if fault == "pasv_garbage":
            listener.close()
            self.record["reply"] = 227
            self.send(b"227 Entering Passive Mode (nothing here)\r\n")
            return True
        if fault == "pasv_dead_port":
            listener.close()  # nobody listens there any more
            self.record["reply"] = 227
            self.send(b"227 Entering Passive Mode (127,0,0,1,%d,%d)\r\n" % (port >> 8, port & 255))
            return True
        code = self.reply(227, "Entering Passive Mode (127,0,0,1,%d,%d)" % (port >> 8, port & 255), fault)
        if code == 227:
            self.pasv_listener = listener
        else:
            listener.close()
        return True

    def port(self, argument):
        fault = self.choose(CONTROL_FAULTS)
        self.record["fault"] = fault
        self.close_pasv()
        try:
            fields = [int(field) for field in argument.split(",")]
            host = ".".join(str(field) for field in fields[:4])
            port = fields[4] * 256 + fields[5]
            if len(fields) != 6 or host != "127.0.0.1":
                raise ValueError
        except (ValueError, IndexError):
            self.reply(501, "PORT: only 127.0.0.1", None)
            return True
        if self.reply(200, "PORT ok", fault) == 200:
            self.port_address = (host, port)
        return True

    def open_data(self):
        """The transfer's data connection, in TLS after PROT P; None when none came."""
        sock = None
        try:
            if self.pasv_listener is not None:
                self.pasv_listener.settimeout(self.wait * 2)
                sock, _ = self.pasv_listener.accept()
                self.close_pasv()
            elif self.port_address is not None:
                sock = socket.create_connection(self.port_address, timeout=self.wait * 2)
                self.port_address = None
            else:
                return None
            sock.settimeout(self.wait * 4)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self.prot_private:
                sock = self.server.tls_context.wrap_socket(sock, server_side=True,
                                                           suppress_ragged_eofs=False)
            return sock
        except (OSError, ssl.SSLError) as error:
            self.record["detail"] = "no data connection: %s" % error
            self.close_pasv()
            if sock is not None:
                sock.close()
            return None

    def end_data(self, sock, how):
        """Ends a data connection: "clean" (close_notify under TLS, then FIN),
        "fin" (FIN, no close_notify), or "rst" (a reset)."""
        notify = "-"
        try:
            if how == "rst":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif isinstance(sock, ssl.SSLSocket):
                if how == "clean":
                    notify = "yes"
                    sock.settimeout(1.0)
                    try:
                        sock = sock.unwrap()  # close_notify out, the client's back
                    except (OSError, ssl.SSLError) as error:
                        # close_notify goes out first; only the client's own
                        # may be missing. An error at the send is no orderly end.
                        notify = "yes, no reply" if isinstance(error, (socket.timeout, ssl.SSLEOFError)) \
                            else "failed: %s" % error
                else:
                    notify = "no"
                    sock.shutdown(socket.SHUT_RDWR)  # drops the TLS state: no close_notify
            else:
                sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        sock.close()
        return notify

    def send_data(self, verb, argument):
        record = self.record
        name, _ = self.split_tag(argument)
        if verb == "RETR":
            data = self.file_bytes(self.resolve(name))
            if data is None:
                self.close_pasv()
                self.reply(550, "No such file", None)
                return True
            data = data[self.rest:]
            self.rest = 0
            record["type"] = self.type
            # Most servers name the size in the 150 of a RETR; some do not,
            # and a cut in order is then invisible on the wire.
            if self.announce_rng.random() < self.server.args.unsized_share:
                opening = "Opening BINARY mode data connection for %s" % name
                record["announced"] = None
            else:
                opening = "Opening BINARY mode data connection for %s (%d bytes)" % (name, len(data))
                record["announced"] = len(data)
        else:
            words = [word for word in name.split() if not word.startswith("-")]
            target = self.resolve(words[0]) if words else self.cwd
            full, names = listing_lines(target)
            data = full if verb == "LIST" else names
            opening = "Here comes the directory listing"
            record["announced"] = None
        record["size"] = len(data)
        tls = self.prot_private
        exclude = () if tls else ("tls_no_notify", "tls_no_notify_full")
        # Data before the 150 must fit the sockets' buffers (the client reads
        # no data before the 150), and under TLS the handshake waits for it.
        if tls or len(data) > 65536:
            exclude += ("data_first",)
        fault = self.choose({**CONTROL_FAULTS, **DATA_FAULTS}, exclude=exclude)
        record["fault"] = fault
        if self.pasv_listener is None and self.port_address is None:
            self.reply(425, "Use PORT or PASV first", None)
            return True
        control_fault = fault if fault in CONTROL_FAULTS else None
        data_fault = fault if fault in DATA_FAULTS else None
        if control_fault in ("refuse4", "refuse5", "refuse_multiline"):
            self.close_pasv()
            self.reply(150, opening, control_fault,
                       refusal=(450, "chaos: file busy") if control_fault == "refuse4" else (550, "chaos: refused"))
            return True
        # Where the data is cut: somewhere before its end. An empty file has
        # nothing to cut: such a fault changes nothing and is logged so.
        cut = self.rng.randrange(len(data)) if data else 0
        if not data and data_fault in ("fin_early", "reset_data", "tls_no_notify", "early_226", "stall_long"):
            record["fault"], record["fault_unreached"] = None, data_fault
            data_fault = None
        sent = 0

        def send_part(sock, part):
            nonlocal sent
            try:
                sock.sendall(part)
                sent += len(part)
                return True
            except (OSError, ssl.SSLError) as error:
                record["detail"] = "data send failed after %d: %s" % (sent, error)
                return False

        if data_fault == "data_first":
            sock = self.open_data()
            if sock is None:
                self.reply(425, "No data connection", None)
                return True
            ok = send_part(sock, data)
            self.end_data(sock, "clean")
            self.reply(150, opening)
            final = 226 if ok else 426
            self.reply(final, "Transfer complete" if ok else "Transfer failed")
            record["detail"] = "sent %d of %d before the 150, close_notify -, end fin" % (sent, len(data))
            return True

        preliminary_fault = control_fault if control_fault in ("split", "multiline", "delay_short", "late", "garbage") and self.rng.random() < 0.5 else None
        self.reply(150, opening, preliminary_fault)
        if preliminary_fault:
            record["fault_on"] = "150"
            control_fault_final = None
        else:
            control_fault_final = control_fault
        sock = self.open_data()
        if sock is None:
            self.reply(425, "No data connection", None)
            return True
        how, final, detail = "clean", 226, ""
        ok = True
        if data_fault in (None, "slow_data", "stall_long"):
            if data_fault == "slow_data":
                # Each pause within the data wait; a listing must come whole
                # within the response wait, so its pauses share one wait.
                pieces = 6
                step = max(1, len(data) // pieces)
                share = (0.1, 0.35) if verb == "RETR" else (0.02, 0.08)
                for start in range(0, len(data), step):
                    if not send_part(sock, data[start:start + step]):
                        ok = False
                        break
                    time.sleep(self.rng.uniform(*share) * self.wait)
            elif data_fault == "stall_long":
                ok = send_part(sock, data[:cut])
                pause = self.wait + self.rng.uniform(0.5, 1.5)
                detail = ", paused %.1f s at %d" % (pause, cut)
                time.sleep(pause)
                ok = ok and send_part(sock, data[cut:])
            else:
                ok = send_part(sock, data)
            if not ok:
                how, final = "rst", 426
        elif data_fault == "fin_early":
            send_part(sock, data[:cut])
        elif data_fault == "reset_data":
            send_part(sock, data[:cut])
            time.sleep(0.05)
            how = "rst"
        elif data_fault in ("stall_426", "stall_426_long"):
            send_part(sock, data[:cut])
            pause = (self.rng.uniform(0.2, 0.6) * self.wait if data_fault == "stall_426"
                     else self.wait + self.rng.uniform(0.5, 1.5))
            detail = ", paused %.1f s" % pause
            time.sleep(pause)
            final = 426
        elif data_fault == "tls_no_notify":
            send_part(sock, data[:cut])
            how = "fin"
        elif data_fault == "tls_no_notify_full":
            send_part(sock, data)
            how = "fin"
        elif data_fault == "early_226":
            send_part(sock, data[:cut])
            self.reply(226, "Transfer complete (early)")
            time.sleep(self.rng.uniform(0.1, 0.4 if verb == "RETR" else 0.2) * self.wait)
            send_part(sock, data[cut:])
            notify = self.end_data(sock, "clean")
            record["detail"] = "sent %d of %d, 226 at %d, close_notify %s, end fin" % (sent, len(data), cut, notify)
            return True
        notify = self.end_data(sock, how)
        record["detail"] = ("sent %d of %d, close_notify %s, end %s%s"
                            % (sent, len(data), notify, "rst" if how == "rst" else "fin", detail))
        if final == 226:
            self.reply(226, "Transfer complete", control_fault_final)
        else:
            self.reply(426, "Connection closed; transfer aborted", None)
        return True

    def receive_upload(self, verb, argument):
        record = self.record
        fault = self.choose({**CONTROL_FAULTS, **UPLOAD_FAULTS})
        record["fault"] = fault
        path = self.resolve(argument)
        directory, _, name = path.rpartition("/")
        if "@" in name:
            record["tag"] = name.rpartition("@")[2]
        if directory != "/incoming" or not name:
            self.close_pasv()
            self.reply(553, "Uploads go to /incoming", None)
            return True
        if self.pasv_listener is None and self.port_address is None:
            self.reply(425, "Use PORT or PASV first", None)
            return True
        control_fault = fault if fault in CONTROL_FAULTS else None
        upload_fault = fault if fault in UPLOAD_FAULTS else None
        if control_fault in ("refuse4", "refuse5", "refuse_multiline"):
            self.close_pasv()
            self.reply(150, "Ok to send data", control_fault,
                       refusal=(452, "chaos: no room") if control_fault == "refuse4" else (553, "chaos: refused"))
            return True
        self.reply(150, "Ok to send data")
        sock = self.open_data()
        if sock is None:
            self.reply(425, "No data connection", None)
            return True
        received = bytearray()
        limit = self.rng.randrange(1, 400000) if upload_fault in ("up_cut_reset", "up_cut_426") else None
        early_at = self.rng.randrange(1, 400000) if upload_fault == "up_early_226" else None
        end, notify, early_sent = "eof", "-", False
        if upload_fault == "up_stall_426":
            pause = self.wait + self.rng.uniform(0.5, 1.5)
            time.sleep(pause)
        try:
            while True:
                want = 65536 if limit is None else min(65536, limit - len(received))
                if want <= 0:
                    end = "cut"
                    # What the client had sent that was never read: all of
                    # the file means it had finished before the cut.
                    try:
                        raw = sock.fileno()
                        pending = struct.unpack("i", fcntl.ioctl(raw, termios.FIONREAD, b"\0\0\0\0"))[0]
                        record["pending_at_cut"] = pending
                    except OSError:
                        pass
                    break
                if upload_fault == "up_stall_426":
                    end = "stalled"
                    break
                chunk = sock.recv(want)
                if not chunk:
                    notify = "yes" if isinstance(sock, ssl.SSLSocket) else "-"
                    break
                received += chunk
                if early_at is not None and not early_sent and len(received) >= early_at:
                    self.reply(226, "Transfer complete (early)")
                    early_sent = True
                if upload_fault == "up_slow":
                    time.sleep(self.rng.uniform(0.0, 0.08) * self.wait)
        except ssl.SSLEOFError:
            end, notify = "eof", "no"
        except (OSError, ssl.SSLError) as error:
            end = "error: %s" % error
        if end == "eof" and notify == "yes":
            try:
                sock.settimeout(1.0)
                sock = sock.unwrap()  # the client waits for our close_notify
            except (OSError, ssl.SSLError):
                pass
            sock.close()
        elif end == "eof":
            sock.close()
        else:
            self.end_data(sock, "rst" if upload_fault == "up_cut_reset" else "fin")
        if (upload_fault in ("up_cut_reset", "up_cut_426") and end == "eof") or (
                upload_fault == "up_early_226" and not early_sent):
            # The upload was shorter than the cut: nothing misbehaved.
            record["fault"], record["fault_unreached"] = None, upload_fault
            upload_fault = None
        with open(os.path.join(self.server.incoming, name), "wb") as out:
            out.write(received)
        record["detail"] = "received %d, end %s, close_notify %s" % (len(received), end, notify)
        if early_sent:
            return True
        if upload_fault == "up_cut_reset":
            self.reply(226, "Transfer complete")
        elif end != "eof" or (notify == "no"):
            self.reply(426, "Transfer aborted" + (" (no close_notify)" if notify == "no" else ""), None)
        else:
            self.reply(226, "Transfer complete", control_fault)
        return True


class Server:
    def __init__(self, args):
        self.args = args
        self.log = Log(args.log)
        self.incoming = os.path.join(args.root, "incoming")
        os.makedirs(os.path.join(args.root, "files"), exist_ok=True)
        os.makedirs(self.incoming, exist_ok=True)
        os.makedirs(args.expect, exist_ok=True)
        self.contents = {}
        for name, size in FILES:
            data = random.Random("%s:%s" % (args.seed, name)).randbytes(size)
            self.contents[name] = data
            with open(os.path.join(args.root, "files", name), "wb") as out:
                out.write(data)
        for directory, stem in (("/files", "files"), ("/sub", "sub")):
            full, names = listing_lines(directory)
            with open(os.path.join(args.expect, "LIST_%s.txt" % stem), "wb") as out:
                out.write(full)
            with open(os.path.join(args.expect, "NLST_%s.txt" % stem), "wb") as out:
                out.write(names)
        self.tls_context = None
        if args.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(args.cert, args.key)
            self.tls_context = context

    def quiet(self):
        return bool(self.args.quiet_file) and os.path.exists(self.args.quiet_file)

    def serve(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", 0))
        listener.listen(128)
        partial = self.args.port_file + ".partial"
        with open(partial, "w") as out:
            out.write("%d\n" % listener.getsockname()[1])
        os.replace(partial, self.args.port_file)  # readers never see half a number
        number = 0
        while True:
            conn, _ = listener.accept()
            number += 1
            Session(self, conn, number).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--expect", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--seed", default="1")
    parser.add_argument("--fault-rate", type=float, default=0.25)
    parser.add_argument("--client-wait-ms", type=int, default=2500)
    parser.add_argument("--quiet-file", default="")
    parser.add_argument("--unsized-share", type=float, default=0.25,
                        help="the share of RETR whose 150 names no size")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    if args.tls and not (args.cert and args.key):
        parser.error("--tls needs --cert and --key")
    Server(args).serve()


if __name__ == "__main__":
    main()
