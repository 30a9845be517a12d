#include "transfer_peers.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace bench {

void Peers::checkInstalled(bool tls, std::vector<std::string>& notes) {
    if (access("/usr/bin/curl", X_OK) == 0) {
        curlPath_ = "/usr/bin/curl";
    } else if (o_.curl) {
        notes.push_back("curl is not installed (apt-get install curl): no curl figures");
        o_.curl = false;
    }
    if (o_.ftplib && tls) {
        notes.push_back("--tls: the ftplib peer speaks no TLS here: no ftplib figures");
        o_.ftplib = false;
    }
    if (o_.ftplib && access("/usr/bin/python3", X_OK) != 0) {
        notes.push_back("/usr/bin/python3 is missing: no ftplib figures");
        o_.ftplib = false;
    }
}

std::string Peers::url(const RealServer& server, const std::string& name) {
    return "ftp://" + server.host() + ":" + std::to_string(server.port()) + "/" + name;
}

std::vector<std::string> Peers::curlBase(const RealServer& server, bool tls) const {
    std::vector<std::string> argv = {curlPath_, "-sS", "--user", server.user() + ":" + server.password(),
                                     "--connect-timeout", "60"};
    if (tls) argv.insert(argv.end(), {"--ssl-reqd", "--cacert", xfr::test::TestCertificates::get().caFile()});
    // A bound for a peer that may hang (curl with TLS in active mode against vsftpd).
    if (o_.peerTimeout > 0) argv.insert(argv.end(), {"--max-time", std::to_string(o_.peerTimeout)});
    return argv;
}

// PASV and PORT, as ours uses them (no EPSV, no EPRT).
std::vector<std::string> Peers::curlMode(const RealServer& server, const Key& key) const {
    if (key.passive) return {"--disable-epsv"};
    return {"--ftp-port", server.host(), "--disable-eprt"};
}

// curl as `key.count` processes at once. The time is the transfer window:
// from the first session's start of transfer to the last one's end, as curl
// itself timed them (time_pretransfer, time_total), so its start-up, connect
// and login are not counted; its CPU is all of it.
Figure Peers::curl(const RealServer& server, const Key& key) const {
    Figure f;
    f.measured = true;
    const std::string errLog = work_.dir() + "/curl.err";
    removeFile(errLog);
    // Every curl process, from its start to its end (start-up, TLS handshake
    // and login too, as its CPU), and the few calls of this thread's waiting.
    const SyscallCounter calls;
    std::vector<Child> children;
    for (int n = 0; n < key.count; ++n) {
        std::vector<std::string> argv = curlBase(server, key.tls);
        argv.insert(argv.end(), {"-w", "%{time_pretransfer} %{time_total}\\n"});
        const std::vector<std::string> mode = curlMode(server, key);
        argv.insert(argv.end(), mode.begin(), mode.end());
        const std::string remote = url(server, WorkFiles::remoteName(key, n));
        if (key.op == Op::Get) {
            const std::string local =
                key.local == Local::Null ? "/dev/null" : work_.dir() + "/" + WorkFiles::downName(n);
            argv.insert(argv.end(), {"-o", local, remote});
        } else {
            argv.insert(argv.end(), {"-T", work_.sourceFor(key.count), remote});
            if (key.local == Local::Null) argv.push_back("--append");
        }
        children.push_back(spawn(argv, errLog));
    }
    double first = 1e300, last = -1e300;
    const Clock::time_point origin = children.front().started;
    f.ok = true;
    for (Child& child : children) {
        const Finished done = reap(child);
        f.cpu += done.cpu;
        double pre = 0, total = 0;
        if (!done.ok || std::sscanf(done.output.c_str(), "%lf %lf", &pre, &total) != 2) {
            f.ok = false;
            f.error = "curl failed: " + tail(errLog);
            continue;
        }
        const double base = seconds(child.started - origin);
        first = std::min(first, base + pre);
        last = std::max(last, base + total);
    }
    f.seconds = last - first;
    f.syscallsCounted = calls.available();
    f.syscalls = calls.count();
    f.bytes = work_.sizeFor(key.count) * static_cast<uint64_t>(key.count);
    f.ops = static_cast<uint64_t>(key.count);
    work_.verify(server, key, f);
    return f;
}

// ftplib as `key.count` threads of one process, timed by the script from the
// release of all threads (after login) to the last transfer's end.
Figure Peers::ftplib(const RealServer& server, const Key& key) const {
    std::string remote, local;
    if (key.op == Op::Get) {
        remote = WorkFiles::serverSourceFor(key.count);
        local = key.local == Local::Null ? "/dev/null" : work_.dir() + "/down-{n}.bin";
    } else {
        remote = key.local == Local::Null ? "null-{n}" : "up-{n}.bin";
        local = work_.sourceFor(key.count);
    }
    const char* op = key.op == Op::Get ? "get" : key.local == Local::Null ? "append" : "put";
    const std::string errLog = work_.dir() + "/ftplib.err";
    removeFile(errLog);
    Child child = spawn({"/usr/bin/python3", "-I", XFR_BENCH_FTPLIB_PEER, server.host(), std::to_string(server.port()),
                         server.user(), server.password(), op, modeName(key.passive), std::to_string(key.block),
                         std::to_string(key.count), "1", remote, local},
                        errLog);
    const Finished done = reap(child);
    Figure f;
    f.measured = true;
    f.cpu = done.cpu;
    f.ok = done.ok && std::sscanf(done.output.c_str(), "seconds=%lf", &f.seconds) == 1;
    if (!f.ok) f.error = "ftplib failed: " + tail(errLog);
    f.bytes = work_.sizeFor(key.count) * static_cast<uint64_t>(key.count);
    f.ops = static_cast<uint64_t>(key.count);
    work_.verify(server, key, f);
    return f;
}

// One ftplib session running `repeat` operations of one kind; the script
// times them (after its login).
Figure Peers::ftplibRun(const RealServer& server, const char* op, bool passive, int repeat,
                        const std::string& remote, const std::string& local, uint64_t bytesEach) const {
    const std::string errLog = work_.dir() + "/ftplib.err";
    removeFile(errLog);
    Child child = spawn({"/usr/bin/python3", "-I", XFR_BENCH_FTPLIB_PEER, server.host(), std::to_string(server.port()),
                         server.user(), server.password(), op, modeName(passive), "8192", "1",
                         std::to_string(repeat), remote, local},
                        errLog);
    const Finished done = reap(child);
    Figure f;
    f.measured = true;
    f.cpu = done.cpu;
    f.ok = done.ok && std::sscanf(done.output.c_str(), "seconds=%lf", &f.seconds) == 1;
    if (!f.ok) f.error = std::string("ftplib ") + op + ": " + tail(errLog);
    f.ops = static_cast<uint64_t>(repeat);
    f.bytes = f.ops * bytesEach;
    return f;
}

// curl reuses its session for every URL of one command line. The time is
// the whole process's (start-up, connect and login spread over the files).
Figure Peers::curlFiles(const RealServer& server, const Key& key) const {
    std::vector<std::string> argv = curlBase(server, key.tls);
    const std::vector<std::string> mode = curlMode(server, key);
    argv.insert(argv.end(), mode.begin(), mode.end());
    std::vector<std::string> arrived;
    for (int k = 0; k < o_.files; ++k) {
        if (key.op == Op::Get) {
            arrived.push_back(work_.dir() + "/" + WorkFiles::numbered("got", k));
            argv.insert(argv.end(), {"-o", arrived.back(), url(server, WorkFiles::numbered("small", k))});
        } else {
            arrived.push_back(server.path(WorkFiles::numbered("put", k)));
            argv.insert(argv.end(), {"-T", work_.smallSource(), url(server, WorkFiles::numbered("put", k))});
        }
    }
    const std::string errLog = work_.dir() + "/curl.err";
    removeFile(errLog);
    Child child = spawn(argv, errLog);
    const Finished done = reap(child);
    Figure f;
    f.measured = true;
    f.ok = done.ok;
    if (!f.ok) f.error = std::string("curl ") + opName(key.op) + " files: " + tail(errLog);
    f.seconds = seconds(done.ended - child.started);
    f.cpu = done.cpu;
    f.ops = static_cast<uint64_t>(o_.files);
    f.bytes = f.ops * kSmallFileSize;
    work_.verifySmallFiles(arrived, f);
    return f;
}

Figure Peers::ftplibFiles(const RealServer& server, const Key& key) const {
    const bool get = key.op == Op::Get;
    const std::string remote = get ? "small-{k}.bin" : "put-{k}.bin";
    const std::string local = get ? work_.dir() + "/got-{k}.bin" : work_.smallSource();
    Figure f = ftplibRun(server, opName(key.op), key.passive, o_.files, remote, local, kSmallFileSize);
    std::vector<std::string> arrived;
    for (int k = 0; k < o_.files; ++k) {
        arrived.push_back(get ? work_.dir() + "/" + WorkFiles::numbered("got", k)
                              : server.path(WorkFiles::numbered("put", k)));
    }
    work_.verifySmallFiles(arrived, f);
    return f;
}

// `curl -I` of the root: connect, login and PWD; curl closes without QUIT.
// The time is the whole process's, start-up included.
Figure Peers::curlLogins(const RealServer& server, const Key& key) const {
    Figure f;
    f.measured = true;
    f.ok = true;
    const std::string errLog = work_.dir() + "/curl.err";
    removeFile(errLog);
    for (int i = 0; i < o_.logins && f.ok; ++i) {
        std::vector<std::string> argv = curlBase(server, key.tls);
        argv.insert(argv.end(), {"-I", url(server, "")});
        Child child = spawn(argv, errLog);
        const Finished done = reap(child);
        f.seconds += seconds(done.ended - child.started);
        f.cpu += done.cpu;
        if (!done.ok) {
            f.ok = false;
            f.error = "curl login: " + tail(errLog);
        }
    }
    f.ops = static_cast<uint64_t>(o_.logins);
    return f;
}

Figure Peers::ftplibLogins(const RealServer& server) const {
    return ftplibRun(server, "login", true, o_.logins, "-", "-", 0);
}

// The SIZE commands go as curl's quote commands (-Q) before a `-I` of the
// file; the time is curl's own time_total with them less that without them.
Figure Peers::curlSizes(const RealServer& server, const Key& key) const {
    Figure f;
    f.measured = true;
    const std::string errLog = work_.dir() + "/curl.err";
    removeFile(errLog);
    double totals[2] = {0, 0};
    for (int withSizes = 0; withSizes < 2; ++withSizes) {
        std::vector<std::string> argv = curlBase(server, key.tls);
        argv.insert(argv.end(), {"-w", "%{time_total}\\n", "-o", "/dev/null", "-Q", "TYPE I"});
        for (int i = 0; withSizes != 0 && i < o_.sizes; ++i) argv.insert(argv.end(), {"-Q", "SIZE kib.bin"});
        argv.insert(argv.end(), {"-I", url(server, "kib.bin")});
        Child child = spawn(argv, errLog);
        const Finished done = reap(child);
        if (!done.ok || std::sscanf(done.output.c_str(), "%lf", &totals[withSizes]) != 1) {
            f.error = "curl SIZE: " + tail(errLog);
            return f;
        }
        if (withSizes != 0) f.cpu = done.cpu;
    }
    f.ok = true;
    f.seconds = std::max(0.0, totals[1] - totals[0]);
    f.ops = static_cast<uint64_t>(o_.sizes);
    return f;
}

Figure Peers::ftplibSizes(const RealServer& server) const {
    return ftplibRun(server, "size", true, o_.sizes, "kib.bin", "-", 0);
}

}  // namespace bench
