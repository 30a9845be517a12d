#!/usr/bin/python3
"""The ftplib side of the transfer benchmark.

    ftplib_peer.py HOST PORT USER PASSWORD OP MODE BLOCK COUNT REPEAT REMOTE LOCAL

Opens COUNT sessions at once, one thread each, logs in, and then (timed, all
threads released together) runs REPEAT transfers per session: OP "get" (RETR
REMOTE into LOCAL), "put" (STOR LOCAL as REMOTE) or "append" (APPE in place
of STOR); MODE "pasv" or "active"; BLOCK bytes per read. "{n}" in REMOTE and
LOCAL becomes the session number. Prints "seconds=S" on success; the caller
checks the bytes.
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

    def session(n):
        try:
            ftp = ftplib.FTP(timeout=60)
            ftp.connect(host, port)
            ftp.login(user, password)
            ftp.voidcmd("TYPE I")
            ftp.set_pasv(mode == "pasv")
            remote_name = remote.replace("{n}", str(n))
            local_name = local.replace("{n}", str(n))
        except Exception as error:  # the barrier must still be met
            errors.append("session %d: %r" % (n, error))
            start.abort()
            return
        try:
            start.wait()
            for _ in range(repeat):
                if op == "get":
                    with open(local_name, "wb") as out:
                        ftp.retrbinary("RETR " + remote_name, out.write, blocksize=block)
                else:
                    with open(local_name, "rb") as source:
                        command = "APPE " if op == "append" else "STOR "
                        ftp.storbinary(command + remote_name, source, blocksize=block)
        except Exception as error:
            errors.append("session %d: %r" % (n, error))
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
    seconds = time.monotonic() - began
    if errors:
        sys.stderr.write("\n".join(errors) + "\n")
        return 1
    print("seconds=%.6f" % seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
