#!/usr/bin/python3
"""The ftplib side of the transfer benchmark.

    ftplib_peer.py HOST PORT USER PASSWORD OP MODE BLOCK COUNT REPEAT REMOTE LOCAL

Opens COUNT sessions at once, one thread each, logs in, and then (timed, all
threads released together) runs REPEAT operations per session:
  get      RETR REMOTE into LOCAL
  put      STOR LOCAL as REMOTE
  append   APPE in place of STOR
  size     SIZE REMOTE (LOCAL unused)
  login    connect, log in and QUIT, REPEAT times, sequentially: this op does
           its logins inside the timed part (REMOTE and LOCAL unused)
MODE "pasv" or "active"; BLOCK bytes per read. "{n}" in REMOTE and LOCAL
becomes the session number, "{k}" the repetition (0 to REPEAT-1, three
digits). Prints "seconds=S" (the timed part) on success; the caller checks the
bytes. The QUIT that ends a session is not timed (in "login" it is part of
each cycle).
"""
import ftplib
import sys
import threading
import time


def main():
    (host, port, user, password, op, mode, block, count, repeat, remote,
     local) = sys.argv[1:12]
    port, block, count, repeat = int(port), int(block), int(count), int(repeat)
    start = threading.Barrier(count + 1, timeout=120)
    errors = []
    finished = [0.0] * count  # when each session's last operation ended

    def open_session():
        ftp = ftplib.FTP(timeout=60)
        ftp.connect(host, port)
        ftp.login(user, password)
        return ftp

    def logins():
        for _ in range(repeat):
            ftp = open_session()
            ftp.quit()

    def operations(ftp, n):
        ftp.voidcmd("TYPE I")
        ftp.set_pasv(mode == "pasv")
        for k in range(repeat):
            remote_name = remote.replace("{n}", str(n)).replace("{k}", "%03d" % k)
            local_name = local.replace("{n}", str(n)).replace("{k}", "%03d" % k)
            if op == "get":
                with open(local_name, "wb") as out:
                    ftp.retrbinary("RETR " + remote_name, out.write, blocksize=block)
            elif op == "size":
                if ftp.size(remote_name) is None:
                    raise RuntimeError("SIZE %s: no size" % remote_name)
            else:
                with open(local_name, "rb") as source:
                    command = "APPE " if op == "append" else "STOR "
                    ftp.storbinary(command + remote_name, source, blocksize=block)

    def session(n):
        ftp = None
        try:
            if op != "login":
                ftp = open_session()
        except Exception as error:  # the barrier must still be met
            errors.append("session %d: %r" % (n, error))
            start.abort()
            return
        try:
            start.wait()
            if op == "login":
                logins()
            else:
                operations(ftp, n)
            finished[n] = time.monotonic()
        except Exception as error:
            errors.append("session %d: %r" % (n, error))
        if ftp is not None:
            try:
                ftp.quit()
            except Exception:
                ftp.close()

    threads = [threading.Thread(target=session, args=(n,)) for n in range(count)]
    for thread in threads:
        thread.start()
    try:
        start.wait()
    except threading.BrokenBarrierError:
        pass
    began = time.monotonic()
    for thread in threads:
        thread.join()
    seconds = max(finished) - began
    if errors:
        sys.stderr.write("\n".join(errors) + "\n")
        return 1
    print("seconds=%.6f" % seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
