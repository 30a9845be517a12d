/*
 * Runs a real FTP server on a loopback address for a test and takes it down again. The RealServer
 * constructor goes through fixed steps: prepare checks the installation and makes the directory,
 * reservePort picks a port, commandLine writes the configuration for it, launch starts the process
 * and waitForGreeting waits until it answers. A step that fails leaves its explanation in reason_
 * and the outcome in state_. With TLS, prepare also has TestCertificates make the keys and
 * certificates, one set for the whole process. The steps share dir_, port_, portLock_ and pid_,
 * which the destructor cleans up.
 */
#include "support/real_servers.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/test_sockets.h"

namespace fs = std::filesystem;

namespace xfr::test {

namespace {

// Limits one start attempt. Running into it ends the start, since only a server that has exited is
// tried again.
constexpr int kGreetingWaitMs = 10000;
// stop uses this twice, after SIGTERM and after SIGKILL, so it takes about 2 s at the longest.
constexpr int kStopWaitMs = 1000;
constexpr int kStartAttempts = 3;  // a new free port each time

// `openssl passwd -6 -salt xfrfixture xfrtest-pass`: a SHA-512 crypt hash is
// checked at once, where pure-pw's default argon2id costs seconds per login.
constexpr const char* kPasswordHash =
    "$6$xfrfixture$pAnvPw88lL3xyUHUw6864dk9xSsMbFtD.yDYO71TUzbNXnGx.9lTSTHC3.2.STV9ML0dDXBdAIBRX619MZNnV1";

// Arguments 1 to 5 are host, port, user, password and root; a certificate and a key may follow as
// 6 and 7. commandLine must pass them in this order.
constexpr const char* kPyftpdlibScript = R"(import logging, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

host, port, user, password, root = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elradfmwMT")

class Handler(FTPHandler):
    pass

if len(sys.argv) > 7:  # certificate and key: TLS required for the login and the data
    from pyftpdlib.handlers import TLS_FTPHandler
    class Handler(TLS_FTPHandler):
        certfile, keyfile = sys.argv[6], sys.argv[7]
        tls_control_required = True
        tls_data_required = True

Handler.authorizer = authorizer
Handler.auth_failed_timeout = 0  # no 3 s pause after a wrong password
logging.basicConfig(level=logging.INFO)
FTPServer((host, port), Handler).serve_forever()
)";

// A variable that is set but empty counts as unset.
std::string serverRoot() {
    const char* root = std::getenv("XFR_SERVER_ROOT");
    return root && *root ? root : "/opt/xfr-ftp-servers";
}

// prepare looks for mod_tls.so here and the configuration names the same directory as ModulePath,
// so the check and the server agree.
std::string proftpdModules() { return serverRoot() + "/proftpd-core/usr/lib/proftpd"; }

// The inner block ends the stream's life, which writes out what is still buffered before the mode
// is set. chmod gives exactly this mode whatever the umask is, also on a file that was there
// before.
bool writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) return false;
    }
    return ::chmod(path.c_str(), mode) == 0;
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// Runs a short helper command to its end (bounded); its output goes to `log`.
bool runCommand(const std::vector<std::string>& argv, const std::string& log, std::string& why) {
    // Built before fork, because the child of a process with several threads may only make
    // async-signal-safe calls until execv. The pointers refer to the strings in argv and do not
    // own them.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_t pid = ::fork();
    // _exit skips the exit handlers and the buffered output that the child has copied from the
    // test. The code 127 reports a failed execv to the parent.
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (out >= 0) ::close(out);
    if (pid < 0) {
        why = "fork: " + lastError();
        return false;
    }
    Deadline deadline = deadlineIn(5000);
    int status = 0;
    // waitpid gives 0 while the child is running, so asking every 5 ms allows a time limit. After
    // SIGKILL a blocking waitpid collects the child, so that no zombie is left.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (msLeft(deadline) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            why = argv[0] + " did not finish within 5 s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // status is the raw wait status, not the exit code: a command that exits with 1 is reported as
    // status 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = argv[0] + " failed (status " + std::to_string(status) + ")";
        return false;
    }
    return true;
}

}  // namespace

// Makes a CA, three certificates signed by it and one that signs itself. A failure returns before
// ok_ is set to true and leaves the explanation in why_.
TestCertificates::TestCertificates() {
    std::string pattern = "/tmp/xfr-certificates-XXXXXX";
    // mkdtemp replaces the X's inside the string itself, so pattern holds the real name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        why_ = "mkdtemp: " + lastError();
        return;
    }
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755);  // the servers read them after dropping root
    const std::string openssl = "/usr/bin/openssl";
    const std::string log = dir_ + "/openssl.log";
    // Gives the shared part of each "openssl req" command: a new P-256 key without a passphrase,
    // stored under the given name, with the subject and its alternative names. The callers add the
    // output file.
    auto request = [&](const std::string& name, const std::string& subject,
                       const std::string& names) -> std::vector<std::string> {
        std::vector<std::string> argv = {openssl, "req", "-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                         key(name), "-subj", subject, "-addext",
                                         "subjectAltName=" + names};
        return argv;
    };
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> ca = request("ca", "/CN=xfr test CA", "DNS:xfr-test-ca");
    // Index 2 is the place right after "openssl req". With -x509 the command writes a self-signed
    // certificate instead of a request.
    ca.insert(ca.begin() + 2, "-x509");
    ca.insert(ca.end(), {"-addext", "basicConstraints=critical,CA:TRUE", "-days", "3", "-out", caFile()});
    commands.push_back(ca);
    for (const auto& [name, names] : std::vector<std::pair<std::string, std::string>>{
             {"server", "IP:127.0.0.1,IP:::1,DNS:localhost"}, {"other", "DNS:other.invalid"}, {"client", "DNS:client.invalid"}}) {
        std::vector<std::string> csr = request(name, "/CN=" + name, names);
        csr.insert(csr.end(), {"-out", dir_ + "/" + name + ".csr"});
        commands.push_back(csr);
        // copyall takes the alternative names over from the request; by default "openssl x509
        // -req" leaves a request's extensions out of the certificate.
        commands.push_back({openssl, "x509", "-req", "-in", dir_ + "/" + name + ".csr", "-CA", caFile(),
                            "-CAkey", key("ca"), "-CAcreateserial", "-days", "3", "-copy_extensions",
                            "copyall", "-out", cert(name)});
    }
    std::vector<std::string> self = request("selfsigned", "/CN=127.0.0.1", "IP:127.0.0.1");
    self.insert(self.begin() + 2, "-x509");
    self.insert(self.end(), {"-days", "3", "-out", cert("selfsigned")});
    commands.push_back(self);
    // The order matters: the CA is made first because the signing commands read its certificate
    // and key, and each request comes before its signing. The first failure ends the work and adds
    // the whole log to the explanation.
    for (const std::vector<std::string>& argv : commands) {
        if (!runCommand(argv, log, why_)) {
            why_ += "\n" + std::string(std::istreambuf_iterator<char>(std::ifstream(log).rdbuf()), {});
            return;
        }
    }
    // openssl makes private key files readable by their owner only, which would shut out a server
    // running as another user.
    for (const char* name : {"ca", "server", "other", "client", "selfsigned"}) {
        ::chmod(key(name).c_str(), 0644);
    }
    ok_ = true;
}

// The first call runs openssl, and later calls, from other threads too, get the same object. It is
// not deleted at exit, so references to it stay valid to the end of the process.
const TestCertificates& TestCertificates::get() {
    static const TestCertificates* const certificates = new TestCertificates();
    return *certificates;
}

// This constructor and the next two only fill in defaults (a default ServerTls, no extra vsftpd
// settings, IPv4). The last one does the work.
RealServer::RealServer(ServerKind kind) : RealServer(kind, ServerTls{}) {}

RealServer::RealServer(ServerKind kind, ServerTls tls) : RealServer(kind, std::move(tls), "") {}

RealServer::RealServer(ServerKind kind, ServerTls tls, std::string vsftpdSettings)
    : RealServer(kind, Loopback::V4, std::move(tls), std::move(vsftpdSettings)) {}

// Does not throw when the server cannot be started: the object ends as Running, or as Unavailable
// or Failed with a reason, and a test has to look at the state before it uses the server.
RealServer::RealServer(ServerKind kind, Loopback loopback, ServerTls tls, std::string vsftpdSettings)
    : kind_(kind), loopback_(loopback), tls_(std::move(tls)), vsftpdSettings_(std::move(vsftpdSettings)),
      host_(loopbackAddress(loopback)) {
    if (!prepare()) return;
    std::string why;
    for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
        if (!reservePort(why)) break;
        // Made anew in each round, because the configuration or the arguments contain the port
        // just reserved.
        std::vector<std::string> argv = commandLine();
        if (argv.empty()) {
            why = "cannot write the configuration in " + dir_;
            break;
        }
        // Stays false when fork fails, or when the server keeps running but does not greet as
        // expected. Another port would not help then, so the loop ends.
        bool exited = false;
        if (launch(argv) && waitForGreeting(why, exited)) {
            state_ = State::Running;
            return;
        }
        // The process has to be gone before the lock is dropped, or another test could reserve a
        // port that is still in use.
        stop();
        releasePort();
        if (!exited) break;  // only a lost race for the port is worth a retry
    }
    state_ = State::Failed;
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    const std::string where = loopback_ == Loopback::V6 ? "[" + host_ + "]:" : host_ + ":";
    // releasePort leaves port_ as it was, so the message names the last port tried. The log is
    // copied in because the destructor removes the directory it lies in.
    reason_ = "did not start on " + where + std::to_string(port_) + ": " + why +
              "\n--- log ---\n" + logTail();
}

// The server is stopped first, so that it no longer holds the port or writes files when these are
// given up. dir_ is empty when prepare ended before making the directory.
RealServer::~RealServer() {
    stop();
    releasePort();
    if (!dir_.empty()) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
}

// Finds the binary and the account, and makes the directory tree.
bool RealServer::prepare() {
    std::string package;
    std::string root = serverRoot();
    switch (kind_) {
    case ServerKind::Vsftpd:
        package = "vsftpd";
        binary_ = root + "/vsftpd/usr/sbin/vsftpd";
        break;
    case ServerKind::Proftpd:
        package = "proftpd-core";
        binary_ = root + "/proftpd-core/usr/sbin/proftpd";
        break;
    case ServerKind::PureFtpd:
        package = "pure-ftpd";
        binary_ = root + "/pure-ftpd/usr/sbin/pure-ftpd";
        break;
    case ServerKind::Pyftpdlib:
        package = "python3-pyftpdlib";
        binary_ = "/usr/bin/python3";
        break;
    }
    const std::string install = " (run .ci/install-ftp-servers.sh as root)";
    // Up to the point where this becomes Failed, returning false means that the machine lacks
    // something the server needs. The missing certificates are the exception and set Failed
    // themselves.
    state_ = State::Unavailable;
    if (kind_ == ServerKind::Pyftpdlib) {
        // Having python3 does not show that the package is there too, so its own file is looked
        // for as well.
        if (!executable(binary_) ||
            !fs::exists("/usr/lib/python3/dist-packages/pyftpdlib/__init__.py")) {
            reason_ = package + " is not installed for /usr/bin/python3" + install;
            return false;
        }
    } else if (!executable(binary_)) {
        reason_ = package + " is not unpacked: " + binary_ + " is missing" + install;
        return false;
    } else if (::geteuid() != 0) {
        // pyftpdlib does not get here, as it runs under the test's own user.
        reason_ = package + " needs root to switch to the test user";
        return false;
    }
    // vsftpd logs in the system user; the others map their virtual user to it.
    if (const passwd* pw = ::getpwnam(user_.c_str())) {
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    } else if (kind_ == ServerKind::Vsftpd) {
        reason_ = "the system user " + user_ + " is missing" + install;
        return false;
    } else if (const passwd* nobody = ::getpwnam("nobody")) {
        // This works for a virtual user because the uid and gid are written into its password
        // entry, and the root directory is given to the same numbers.
        uid_ = nobody->pw_uid;
        gid_ = nobody->pw_gid;
    }
    if (kind_ == ServerKind::Pyftpdlib) {  // it serves files as the user running it
        uid_ = ::geteuid();
        gid_ = ::getegid();
    }
    if (loopback_ == Loopback::V6) {
        std::string error;
        // Port 0 lets the system choose. The listener is a temporary that closes at once; only
        // whether the address can be bound matters.
        if (!listenOn(host_, 0, error)) {  // IPv6 switched off, or ::1 not on lo
            reason_ = "no IPv6 loopback here: " + error;
            return false;
        }
    }
    if (tls_.mode != ServerTls::Mode::None) {
        if (kind_ == ServerKind::Proftpd && !fs::exists(proftpdModules() + "/mod_tls.so")) {
            reason_ = "mod_tls is not unpacked beside proftpd-core" + install;
            return false;
        }
        // commandLine has an implicit TLS setting for vsftpd and proftpd only.
        if (tls_.mode == ServerTls::Mode::Implicit && kind_ != ServerKind::Vsftpd && kind_ != ServerKind::Proftpd) {
            reason_ = std::string(name()) + " is not run with implicit TLS here";
            return false;
        }
        if (kind_ == ServerKind::Pyftpdlib &&
            !fs::exists("/usr/lib/python3/dist-packages/OpenSSL/__init__.py")) {
            reason_ = "python3-openssl is not installed: pyftpdlib has no TLS";
            return false;
        }
        // The first TLS server in the process makes the certificates at this call; later ones get
        // the stored result, a failure included.
        if (!TestCertificates::get().ok()) {
            state_ = State::Failed;
            reason_ = "no test certificates: " + TestCertificates::get().why();
            return false;
        }
    }
    // The checks are over: from here on a failure is an error in setting up and not something the
    // machine lacks. The constructor replaces this with Running once the server greets.
    state_ = State::Failed;

    std::string pattern = "/tmp/xfr-" + std::string(name()) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        reason_ = "mkdtemp: " + lastError();
        return false;
    }
    dir_ = pattern;
    root_ = dir_ + "/root";
    // The server's user must reach the root: no world-writable parent (proftpd
    // refuses those for its logs), but readable and searchable by everyone.
    std::error_code error;
    // mkdtemp makes the directory with mode 0700, hence the chmod. The root goes to the server's
    // user so that uploads can be written there, while "empty", which vsftpd gets as
    // secure_chroot_dir, stays with the user running the test.
    if (::chmod(dir_.c_str(), 0755) != 0 || !fs::create_directory(root_, error) ||
        ::chown(root_.c_str(), uid_, gid_) != 0 || !fs::create_directory(dir_ + "/empty", error)) {
        reason_ = "cannot prepare " + dir_ + ": " + lastError();
        return false;
    }
    if (kind_ == ServerKind::PureFtpd) {
        // "/./" ends the home directory: the user is chrooted there.
        std::string line = user_ + ":" + kPasswordHash + ":" + std::to_string(uid_) + ":" +
                           std::to_string(gid_) + "::" + root_ + "/./::::::::::::\n";
        std::string why;
        // pure-pw builds the database from the text file, so that file must be written first. Its
        // output goes to server.log, where logTail finds it for the reason.
        if (!writeText(dir_ + "/pureftpd.passwd", line, 0600) ||
            !runCommand({serverRoot() + "/pure-ftpd/usr/bin/pure-pw", "mkdb",
                         dir_ + "/pureftpd.pdb", "-f", dir_ + "/pureftpd.passwd"},
                        dir_ + "/server.log", why)) {
            reason_ = "cannot build the user database: " + why + "\n" + logTail();
            return false;
        }
    }
    return true;
}

// Writes the configuration for port_ and returns the command that starts the
// server in the foreground.
std::vector<std::string> RealServer::commandLine() {
    // An empty result tells the constructor that a file could not be written, which ends the
    // attempts, as a new port would not change that.
    const std::string port = std::to_string(port_);
    switch (kind_) {
    case ServerKind::Vsftpd: {
        std::string conf = dir_ + "/vsftpd.conf";
        // Data ports come from the range the system uses for its own picks, which reservePort
        // avoids where it can, so they do not take a port reserved for another server.
        const AutomaticPorts passive = automaticPorts();
        std::ostringstream text;
        // One listener of one family: listen=YES is IPv4 only, listen_ipv6=YES
        // IPv6 only. No pasv_address: PASV names the control connection's
        // address on IPv4 (on ::1 it names 0,0,0,0; EPSV names none).
        if (loopback_ == Loopback::V6) {
            text << "listen=NO\nlisten_ipv6=YES\nlisten_address6=" << host_ << "\n";
        } else {
            text << "listen=YES\nlisten_ipv6=NO\nlisten_address=" << host_ << "\n";
        }
        text << "listen_port=" << port << "\nbackground=NO\n"
             << "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
             << "local_root=" << root_ << "\nchroot_local_user=YES\n"
             << "allow_writeable_chroot=YES\nsecure_chroot_dir=" << dir_ << "/empty\n"
             // Debian's own configuration turns this on; PAM falls back to "other".
             << "connect_from_port_20=NO\npam_service_name=xfr-ftp-test\n"
             << "delay_failed_login=0\n"
             // Its own pick of a passive port would range over every port.
             << "pasv_min_port=" << passive.low << "\npasv_max_port=" << passive.high << "\n";
        if (tls_.mode != ServerTls::Mode::None) {
            const TestCertificates& certificates = TestCertificates::get();
            // require_ssl_reuse=YES makes vsftpd refuse a data connection that does not resume the
            // control connection's TLS session. Both answers are written out because YES is
            // vsftpd's default for this and for force_local_data_ssl.
            text << "ssl_enable=YES\nrsa_cert_file=" << certificates.cert(tls_.certificate) << "\n"
                 << "rsa_private_key_file=" << certificates.key(tls_.certificate) << "\n"
                 << "force_local_logins_ssl=YES\nforce_local_data_ssl="
                 << (tls_.requireDataTls ? "YES" : "NO") << "\n"
                 << "require_ssl_reuse=" << (tls_.requireReuse ? "YES" : "NO") << "\n"
                 << "ssl_ciphers=HIGH\n"
                 << "implicit_ssl=" << (tls_.mode == ServerTls::Mode::Implicit ? "YES" : "NO") << "\n";
            if (tls_.requireClientCertificate) {
                // require_cert demands a certificate from the client, and validate_cert checks
                // that it leads back to the test CA.
                text << "ssl_request_cert=YES\nrequire_cert=YES\nvalidate_cert=YES\nca_certs_file="
                     << certificates.caFile() << "\n";
            } else {
                text << "ssl_request_cert=NO\n";
            }
        }
        // Added last because vsftpd lets a later line replace an earlier one, so a test can
        // override the settings above.
        text << vsftpdSettings_;
        if (!writeText(conf, text.str(), 0600)) return {};
        return {binary_, conf};
    }
    case ServerKind::Proftpd: {
        std::string conf = dir_ + "/proftpd.conf";
        std::string users = dir_ + "/ftpd.passwd";
        std::ostringstream text;
        // SocketBindTight keeps the listener to host_, the address on which reservePort tried the
        // port, instead of all addresses.
        text << "ServerType standalone\nServerName \"xfr test\"\n"
             << "DefaultAddress " << host_ << "\nSocketBindTight on\nPort " << port << "\n"
             << "UseIPv6 " << (loopback_ == Loopback::V6 ? "on" : "off") << "\nUser nobody\nGroup nogroup\n"
             << "PidFile " << dir_ << "/proftpd.pid\n"
             << "ScoreboardFile " << dir_ << "/proftpd.scoreboard\n"
             << "SystemLog " << dir_ << "/server.log\n"
             << "TransferLog none\nWtmpLog off\nUseReverseDNS off\nUseFtpUsers off\n"
             << "DelayEngine off\n"  // else failed logins are slow
             << "<IfModule mod_ctrls.c>\nControlsEngine off\n</IfModule>\n"
             << "AuthOrder mod_auth_file.c\nAuthUserFile " << users << "\n"
             << "RequireValidShell off\nDefaultRoot ~\n"
             << "AllowOverwrite on\nAllowStoreRestart on\nUmask 022\n";
        if (tls_.mode != ServerTls::Mode::None) {
            // mod_tls asks for the control connection's session on every data
            // connection unless NoSessionReuseRequired is given.
            const TestCertificates& certificates = TestCertificates::get();
            // The module has to be loaded before the TLS lines, which proftpd does not know
            // without it. TLSRequired "on" covers control and data connections, "ctrl" the control
            // connection only.
            text << "ModulePath " << proftpdModules() << "\nLoadModule mod_tls.c\n"
                 << "TLSEngine on\nTLSLog " << dir_ << "/tls.log\n"
                 << "TLSProtocol TLSv1.2 TLSv1.3\n"
                 << "TLSRequired " << (tls_.requireDataTls ? "on" : "ctrl") << "\n"
                 << "TLSRSACertificateFile " << certificates.cert(tls_.certificate) << "\n"
                 << "TLSRSACertificateKeyFile " << certificates.key(tls_.certificate) << "\n"
                 << "TLSVerifyClient off\nTLSRenegotiate none\n";
            // Each option brings its own leading space, so one or both can follow the word
            // TLSOptions directly. With neither, the line is left out.
            std::string options;
            if (!tls_.requireReuse) options += " NoSessionReuseRequired";
            if (tls_.mode == ServerTls::Mode::Implicit) options += " UseImplicitSSL";
            if (!options.empty()) text << "TLSOptions" << options << "\n";
        }
        // The fields are those of a passwd file: name, hash, uid, gid, an empty comment, home and
        // shell. "DefaultRoot ~" makes that home the top of what the client sees, and
        // "RequireValidShell off" lets /bin/false pass.
        std::string user = user_ + ":" + kPasswordHash + ":" + std::to_string(uid_) + ":" +
                           std::to_string(gid_) + "::" + root_ + ":/bin/false\n";
        // proftpd refuses an AuthUserFile that everyone can read, hence the mode 0600.
        if (!writeText(conf, text.str(), 0600) || !writeText(users, user, 0600)) return {};
        // -n keeps proftpd in the foreground. If it went to the background, pid_ would name a
        // process that has already ended, and waitForGreeting would take the server for dead.
        return {binary_, "-n", "-q", "-c", conf};
    }
    case ServerKind::PureFtpd: {
        // -E no anonymous, -A chroot everyone, -H no name look-ups, -u 1: any
        // uid; -p: passive ports where the system's own are, not anywhere.
        const AutomaticPorts passive = automaticPorts();
        // No configuration file is needed, as all settings are arguments; -S takes address and
        // port joined by a comma. Without -B pure-ftpd stays in the foreground.
        std::vector<std::string> argv = {binary_, "-S", host_ + "," + port, "-l",
                                         "puredb:" + dir_ + "/pureftpd.pdb", "-E", "-A", "-H", "-u", "1", "-p",
                                         std::to_string(passive.low) + ":" + std::to_string(passive.high)};
        if (tls_.mode != ServerTls::Mode::None) {
            // -Y 3: TLS required on the control and the data connections.
            const TestCertificates& certificates = TestCertificates::get();
            // -2 takes the certificate and the key as one argument, separated by a comma.
            argv.insert(argv.end(), {"-Y", "3", "-2", certificates.cert(tls_.certificate) + "," +
                                                          certificates.key(tls_.certificate)});
        }
        return argv;
    }
    case ServerKind::Pyftpdlib: {
        std::string script = dir_ + "/server.py";
        if (!writeText(script, kPyftpdlibScript)) return {};
        // -I: no PYTHON* variables and no user site, only the system's packages.
        std::vector<std::string> argv = {binary_, "-I", script, host_, port, user_, password_, root_};
        if (tls_.mode != ServerTls::Mode::None) {
            const TestCertificates& certificates = TestCertificates::get();
            // With these two sys.argv has 8 entries instead of 6, and the script's test for more
            // than 7 selects the TLS handler.
            argv.push_back(certificates.cert(tls_.certificate));
            argv.push_back(certificates.key(tls_.certificate));
        }
        return argv;
    }
    }
    return {};
}

// A port no other test takes while this server holds it: a lock file per
// port (flock, so that a test that dies releases it), and a port the system
// never hands out by itself. Where the system's own ports reach that low, a
// port it chose is used, as free as it was a moment ago.
bool RealServer::reservePort(std::string& why) {
    if (!chosenPortsAreClear()) {
        // No lock is taken on this path. If another process gets the port first, the server exits
        // and the constructor tries again with a new one.
        port_ = unusedPort();
        return true;
    }
    const fs::path locks = fs::temp_directory_path() / "xfr-test-ports";
    std::error_code ignored;
    // The result is true only when a directory was really made, so the permissions are set by the
    // process that made it and left alone by the others.
    if (fs::create_directories(locks, ignored)) {
        fs::permissions(locks, fs::perms::all | fs::perms::sticky_bit, ignored);  // shared, as /tmp is
    }
    std::minstd_rand pick(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        // The remainder runs from 0 to the width of the range less 1, so kServerPortsHigh itself
        // is never drawn. The random start makes tests that begin together unlikely to try the
        // same ports.
        const auto port = static_cast<uint16_t>(kServerPortsLow + pick() % (kServerPortsHigh - kServerPortsLow));
        // O_CLOEXEC keeps the descriptor out of the started server; a copy there would hold the
        // lock even after releasePort has closed this one.
        const int lock = ::open((locks / std::to_string(port)).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (lock < 0) continue;
        std::string error;
        // The lock comes before the trial listen, so that two tests do not try the same port at
        // once. The trial listener is a temporary and is closed again before the server binds the
        // port.
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0 && listenOn(host_, port, error)) {
            portLock_ = lock;
            port_ = port;
            return true;
        }
        ::close(lock);  // held by another test, or in use by something else
    }
    why = "no free port in " + std::to_string(kServerPortsLow) + "-" + std::to_string(kServerPortsHigh - 1);
    return false;
}

// Closing the descriptor drops the lock, while the lock file stays for later use. A second call
// does nothing, which the destructor relies on after a failed start.
void RealServer::releasePort() {
    if (portLock_ >= 0) ::close(portLock_);
    portLock_ = -1;
}

// True means only that the process was forked. If execv fails, the child exits with 127, and
// waitForGreeting reports that as the server having exited.
bool RealServer::launch(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::string log = dir_ + "/server.log";
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Gives the server an input that is at its end, so that it cannot read from the test's own.
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = ::fork();
    // The copies made by dup2 do not inherit close-on-exec, so descriptors 0 to 2 stay open across
    // execv.
    if (pid == 0) {
        // Its own process group, so that stop() reaches the per-connection
        // processes too; only the three standard descriptors are passed on.
        ::setpgid(0, 0);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::close_range(3, ~0U, 0);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
    if (pid < 0) return false;
    ::setpgid(pid, pid);  // also here: the group must exist before any kill
    pid_ = pid;
    return true;
}

// Connects again every 20 ms until the server accepts, exits or runs out of time. exited is set
// only when the process has ended, and that alone allows another attempt on a new port.
bool RealServer::waitForGreeting(std::string& why, bool& exited) {
    Deadline deadline = deadlineIn(kGreetingWaitMs);
    why = "no 220 greeting within " + std::to_string(kGreetingWaitMs) + " ms";
    while (msLeft(deadline) > 0) {
        // With WNOHANG waitid also returns 0 when the child is still running, and only si_pid
        // tells the two cases apart, so the structure has to start zeroed. WNOWAIT leaves the
        // ended process for stop to collect.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_) {
            // si_status is the exit code, or the signal's number when a signal ended the process.
            why = "the server exited (status " + std::to_string(info.si_status) + ")";
            exited = true;
            return false;
        }
        std::string error;
        Fd fd = connectTo(host_, port_, deadlineIn(500), -1, error);
        // A refused connect is normal until the server listens, so it is not an error yet.
        if (!fd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // Implicit TLS greets only inside TLS: that the port answers is enough.
        if (tls_.mode == ServerTls::Mode::Implicit) return true;
        LineReader reader;
        std::string line;
        bool multiLine = false;  // pure-ftpd greets with several "220-" lines
        while (reader.readLine(fd.get(), line, deadline, -1, error) == ReadResult::Data) {
            if (line.compare(0, 4, "220 ") == 0) {
                // Lets the server end this session itself. The result is ignored, as the greeting
                // has already shown that it runs.
                sendAll(fd.get(), "QUIT\r\n", deadlineIn(500), -1, error);
                return true;
            }
            // After a "220-" line, other text is accepted until the closing "220 " line:
            // "220-Hello", "Welcome", "220 Ready" is a full greeting. A first line such as "421
            // Busy" ends the wait and becomes the reason.
            multiLine = multiLine || line.compare(0, 4, "220-") == 0;
            if (!multiLine) {
                why = "greeting " + withoutLineEnd(line);
                return false;
            }
        }
        // A connection that was accepted but ended or stalled before the last greeting line is not
        // tried again.
        why = "the greeting did not complete: " + withoutLineEnd(reader.pending());
        return false;
    }
    return false;
}

void RealServer::stop() {
    // kill takes a negative number as a process group, so only a real id may go on: 0 would signal
    // the test's own group, and -1 would turn into process 1.
    if (pid_ <= 0) return;
    // The main process stays a zombie (WNOWAIT) until the group has been
    // killed, so its number cannot be reused meanwhile.
    ::kill(-pid_, SIGTERM);
    Deadline deadline = deadlineIn(kStopWaitMs);
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid_) {
            break;
        }
        // A server that ignores SIGTERM is not waited for any longer; the SIGKILL below ends it.
        if (msLeft(deadline) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(-pid_, SIGKILL);  // what ignored SIGTERM, and vsftpd's session processes
    // SIGKILL takes effect a little later, so the wait gets a new limit. waitpid now removes the
    // zombie, and the limit keeps the destructor from hanging.
    deadline = deadlineIn(kStopWaitMs);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0 && msLeft(deadline) > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Makes a further stop return at once, such as the destructor's after a failed start.
    pid_ = -1;
}

// Keeps the end of the log, where the last messages are: of 5000 bytes it returns "..." and the
// last 2000. A log that cannot be opened gives an empty string.
std::string RealServer::logTail() const {
    std::ifstream in(dir_ + "/server.log", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t keep = 2000;
    return text.size() > keep ? "..." + text.substr(text.size() - keep) : text;
}

// What the test creates belongs to the user running it, often root, and the server's user could
// not change it without this.
bool RealServer::own(const std::string& path) const {
    return ::chown(path.c_str(), uid_, gid_) == 0;
}

// Goes down one level at a time because each new directory must be handed to the server's user:
// "a/b" makes and hands over "a", then "a/b". Levels that exist are left as they are. The name has
// to be relative, since an absolute part would replace the path built so far.
bool RealServer::makeDirectory(const std::string& name) const {
    fs::path relative(name);
    fs::path current(root_);
    for (const fs::path& part : relative) {
        current /= part;
        std::error_code error;
        if (!fs::exists(current, error)) {
            if (!fs::create_directory(current, error) || !own(current.string())) return false;
        }
    }
    return true;
}

// Makes missing parent directories first; a plain file name has an empty parent and skips that. An
// existing file is replaced.
bool RealServer::writeFile(const std::string& name, const std::string& bytes) const {
    fs::path parent = fs::path(name).parent_path();
    if (!parent.empty() && !makeDirectory(parent.string())) return false;
    return writeText(path(name), bytes) && own(path(name));
}

bool RealServer::readFile(const std::string& name, std::string& bytes) const {
    // Cleared first, so that a failed open does not leave old content behind. An empty file gives
    // true with no bytes.
    bytes.clear();
    std::ifstream in(path(name), std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace xfr::test
