#!/usr/bin/python3
"""Python's ftplib moving many small files over a few sessions, as the peer of
`xfr -P N mget` and `xfr -P N mput` in bench/wan.sh.

    ftplib_files_peer.py HOST PORT USER PASSWORD get|put PARALLEL REMOTE_DIR LOCAL_DIR

get: the names of REMOTE_DIR (NLST on the first session) into LOCAL_DIR;
put: the files of LOCAL_DIR into REMOTE_DIR. PARALLEL sessions, one thread
each, log in, then take the next name from one queue until it is empty, as
the client's channels do; binary, passive (PASV, as xfr), 60 s waits. The
caller times the whole process and compares the bytes; the exit status is 1
when any file failed (each failure on stderr).
"""
import ftplib
import os
import queue
import sys
import threading


def main():
    host, port, user, password, op, parallel, remote_dir, local_dir = sys.argv[1:9]
    port, parallel = int(port), int(parallel)
    if op not in ("get", "put"):
        sys.stderr.write("op is get or put\n")
        return 2

    def open_session():
        ftp = ftplib.FTP(timeout=60)
        ftp.connect(host, port)
        ftp.login(user, password)
        ftp.voidcmd("TYPE I")
        ftp.set_pasv(True)  # PASV over IPv4, as xfr
        ftp.cwd(remote_dir)
        return ftp

    first = open_session()
    if op == "get":
        names = sorted(os.path.basename(n) for n in first.nlst())
    else:
        names = sorted(n for n in os.listdir(local_dir) if os.path.isfile(os.path.join(local_dir, n)))
    work = queue.Queue()
    for name in names:
        work.put(name)
    errors = []

    def session(ftp):
        try:
            if ftp is None:
                ftp = open_session()
            while True:
                try:
                    name = work.get_nowait()
                except queue.Empty:
                    break
                local = os.path.join(local_dir, name)
                if op == "get":
                    with open(local, "wb") as out:
                        ftp.retrbinary("RETR " + name, out.write, blocksize=65536)
                else:
                    with open(local, "rb") as source:
                        ftp.storbinary("STOR " + name, source, blocksize=65536)
            ftp.quit()
        except Exception as error:
            errors.append(repr(error))
            if ftp is not None:
                ftp.close()

    # The session that listed the directory is the first of the PARALLEL.
    threads = [threading.Thread(target=session, args=(first if n == 0 else None,)) for n in range(parallel)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        sys.stderr.write("\n".join(errors) + "\n")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
