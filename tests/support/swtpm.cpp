/*
 * Runs swtpm as a child process and talks to it over Unix sockets. Construction can first
 * manufacture the TPM's state with swtpm_setup, then starts the process and polls until both
 * sockets accept. The TPM commands each open a connection of their own through with_tpm and close
 * it again, so none is left open when the process is stopped. The state folder outlives the
 * process, which is what makes the power cycles work. Failures are recorded in why_, which is not
 * cleared by a later success.
 */
#include "swtpm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tbtest {
namespace {

// A connection is made and closed at once. The socket file alone would prove nothing, since it can
// exist with nobody listening.
bool accepts(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts `args` with its output appended to `log`; its pid, or -1.
pid_t spawn(std::vector<std::string> args, const std::string &log) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    std::vector<char *> argv;
    // The pointers refer to the strings in `args`, which must stay unchanged until execvp; the
    // null pointer after them ends the list.
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached when execvp fails. 127 is the shell's status for a command not found, which the
    // callers turn into a hint. _exit leaves the parent's copied stdio buffers unflushed, so their
    // text isn't written twice.
    _exit(127);
}

// Runs `args` to its end; its exit status, or -1.
int run(std::vector<std::string> args, const std::string &log) {
    pid_t pid = spawn(std::move(args), log);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit status and gives -1, like a failed fork.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Swtpm::Swtpm(const std::string &dir, bool ek_certificate) : dir_(dir), socket_(dir + "/tpm.sock") {
    std::filesystem::create_directories(dir + "/state");
    // Manufacturing must come first, because it writes the state that swtpm loads. If it fails,
    // why_ is already set and no process is started.
    if (ek_certificate && !manufacture()) return;
    start();
}

Swtpm::~Swtpm() { stop(); }

bool Swtpm::manufacture() {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ + "/ca");
    // Each temporary stream is closed at the end of its statement, so the files are complete
    // before swtpm_setup runs.
    std::ofstream(dir_ + "/localca.conf") << "statedir = " << dir_ << "/ca\n"
                                          << "signingkey = " << dir_ << "/ca/signkey.pem\n"
                                          << "issuercert = " << dir_ << "/ca/issuercert.pem\n"
                                          << "certserial = " << dir_ << "/ca/certserial\n";
    std::ofstream(dir_ + "/localca.options") << "";
    std::ofstream(dir_ + "/swtpm_setup.conf") << "create_certs_tool = swtpm_localca\n"
                                              << "create_certs_tool_config = " << dir_ << "/localca.conf\n"
                                              << "create_certs_tool_options = " << dir_ << "/localca.options\n"
                                              << "active_pcr_banks = sha256\n";
    std::string log = dir_ + "/swtpm_setup.log";
    int rc = run({"swtpm_setup", "--tpm2", "--tpmstate", dir_ + "/state", "--create-ek-cert", "--config",
                  dir_ + "/swtpm_setup.conf", "--overwrite"},
                 log);
    if (rc != 0) {
        why_ = "swtpm_setup exited with status " + std::to_string(rc) + (rc == 127 ? " (not installed?)" : "") + ": " +
               slurp(log);
        return false;
    }
    // Just the two certificates are copied out of the CA folder, which also holds its signing key
    // and serial number.
    fs::create_directories(makers_roots());
    std::error_code ec;
    fs::copy_file(dir_ + "/ca/swtpm-localca-rootca-cert.pem", makers_roots() + "/rootca.pem", ec);
    if (!ec) fs::copy_file(dir_ + "/ca/issuercert.pem", makers_roots() + "/issuer.pem", ec);
    if (ec) why_ = "the local CA's certificates are not where swtpm_localca writes them: " + ec.message();
    return !ec;
}

bool Swtpm::start() {
    std::string log = dir_ + "/swtpm.log";
    std::vector<std::string> args = {"swtpm", "socket", "--tpm2",
                                     "--server", "type=unixio,path=" + socket_,
                                     "--ctrl", "type=unixio,path=" + socket_ + ".ctrl",
                                     "--tpmstate", "dir=" + dir_ + "/state",
                                     "--flags", "not-need-init,startup-clear",
                                     "--log", "file=" + log};
    // The flags make swtpm do the initialization and TPM2_Startup(CLEAR) itself, so a client can
    // send commands as soon as it connects.
    pid_ = spawn(args, log);
    if (pid_ < 0) {
        why_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    // Readiness, not timing: swtpm needs a moment to make its state and listen.
    for (int i = 0; i < 1000; i++) {
        int status = 0;
        // Checking for an exit in each round reports a failed start at once instead of after 1000
        // rounds of 10 ms. This waitpid also reaps the child, so pid_ is reset to keep stop() from
        // signalling a pid that may since belong to another process.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            why_ = "swtpm exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                   (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? " (not installed?)" : "") + ": " + slurp(log);
            return false;
        }
        // Both sockets must answer: the swtpm TCTI uses the control channel as well as the command
        // channel.
        if (accepts(socket_) && accepts(socket_ + ".ctrl")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why_ = "swtpm did not listen on " + socket_ + " within 10 s: " + slurp(log);
    stop();
    return false;
}

void Swtpm::stop() {
    // This guard matters beyond a repeated stop: kill() with -1 would signal every process the
    // user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waiting for the exit makes sure the old process no longer uses the state folder when
    // `while_off` or the next start touches it.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // The sockets stay behind; the next start must not take them for its own.
    std::filesystem::remove(socket_);
    std::filesystem::remove(socket_ + ".ctrl");
}

bool Swtpm::with_tpm(const char *what, const std::function<uint32_t(void *esys)> &fn) {
    TSS2_TCTI_CONTEXT *link = nullptr;
    ESYS_CONTEXT *esys = nullptr;
    TSS2_RC rc = Tss2_TctiLdr_Initialize(tcti().c_str(), &link);
    // Each step runs only if the one before succeeded, so `rc` ends up holding the first failure.
    // Cleanup then goes in reverse, since the ESAPI context uses the TCTI until it is finalized.
    if (rc == TSS2_RC_SUCCESS) rc = Esys_Initialize(&esys, link, nullptr);
    if (rc == TSS2_RC_SUCCESS) rc = fn(esys);
    if (esys) Esys_Finalize(&esys);
    if (link) Tss2_TctiLdr_Finalize(&link);
    if (rc != TSS2_RC_SUCCESS) why_ = std::string(what) + " failed: TPM response " + std::to_string(rc);
    return rc == TSS2_RC_SUCCESS;
}

bool Swtpm::power_cycle(uint16_t shutdown_type, const std::function<void()> &while_off) {
    // If the shutdown command fails, the process is left running and `while_off` is not called.
    if (!with_tpm("TPM2_Shutdown", [&](void *esys) {
            return Esys_Shutdown(static_cast<ESYS_CONTEXT *>(esys), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                 shutdown_type);
        }))
        return false;
    stop();
    if (while_off) while_off();
    return start();
}

bool Swtpm::power_loss() {
    stop();
    return start();
}

bool Swtpm::advance_clock(uint64_t ms) {
    return with_tpm("TPM2_ClockSet", [&](void *raw) {
        auto esys = static_cast<ESYS_CONTEXT *>(raw);
        TPMS_TIME_INFO *now = nullptr;
        TSS2_RC rc = Esys_ReadClock(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &now);
        if (rc != TSS2_RC_SUCCESS) return rc;
        // ClockSet takes an absolute time, so the advance is added to a fresh reading: 5000 with
        // `ms` 60000 sets 65000. The reading is freed only after its value is taken.
        uint64_t later = now->clockInfo.clock + ms;
        Esys_Free(now);
        return Esys_ClockSet(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, later);
    });
}

bool Swtpm::extend(uint32_t pcr, uint16_t alg, const std::string &digest) {
    return with_tpm("TPM2_PCR_Extend", [&](void *raw) {
        TPML_DIGEST_VALUES values{};
        values.count = 1;
        values.digests[0].hashAlg = alg;
        // An oversized digest is refused before the copy, which would overrun the union. A shorter
        // one is padded by the zeros from `values{}`, so pass the full length for `alg`.
        if (digest.size() > sizeof values.digests[0].digest) return TSS2_RC(TSS2_ESYS_RC_BAD_VALUE);
        std::memcpy(&values.digests[0].digest, digest.data(), digest.size());
        return Esys_PCR_Extend(static_cast<ESYS_CONTEXT *>(raw), ESYS_TR_PCR0 + pcr, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                               ESYS_TR_NONE, &values);
    });
}

}  // namespace tbtest
