// A real swtpm (TPM 2.0) for a test: started in a folder of the test's, serving over a Unix
// socket, stopped with the object.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace tbtest {

class Swtpm {
public:
    // Starts swtpm with its state, sockets and log in `dir` (made if missing) and waits until
    // it answers connections. With `ek_certificate`, the TPM is first manufactured by
    // swtpm_setup --create-ek-cert, with a CA of its own (swtpm_localca, in DIR/ca) certifying
    // its EKs. When it cannot start, ok() is false and why() says so.
    explicit Swtpm(const std::string &dir, bool ek_certificate = false);
    ~Swtpm();
    Swtpm(const Swtpm &) = delete;
    Swtpm &operator=(const Swtpm &) = delete;

    bool ok() const { return why_.empty(); }
    const std::string &why() const { return why_; }
    // The TCTI loader string that reaches it.
    std::string tcti() const { return "swtpm:path=" + socket_; }
    // With `ek_certificate`: a folder holding only the local CA's certificates (its root and the
    // issuer of the EK certificates), as a server's ek_ca_dir.
    std::string makers_roots() const { return dir_ + "/roots"; }
    std::string state_dir() const { return dir_ + "/state"; }

    // A power cycle: TPM2_Shutdown of `shutdown_type` (TPM2_SU_CLEAR: the next start is a TPM
    // reset; TPM2_SU_STATE: a TPM restart), the process stopped, `while_off` run (it may change
    // the state folder), and swtpm started again (TPM2_Startup(CLEAR)). False, with why() said,
    // when a step fails.
    bool power_cycle(uint16_t shutdown_type, const std::function<void()> &while_off = {});
    // The power lost: the process stopped with no TPM2_Shutdown, and started again.
    bool power_loss();
    // Sets the TPM's clock `ms` milliseconds ahead (TPM2_ClockSet with the owner's empty
    // authorization; a clock only ever moves forward).
    bool advance_clock(uint64_t ms);
    // Extends PCR `pcr` of the bank `alg` (a TPM algorithm id) with `digest` as it is
    // (TPM2_PCR_Extend), as firmware and the kernel extend what their logs list.
    bool extend(uint32_t pcr, uint16_t alg, const std::string &digest);

private:
    // Runs `fn` on an ESAPI connection to the TPM; false, with why() said, when it fails.
    bool with_tpm(const char *what, const std::function<uint32_t(void *esys)> &fn);
    bool start();
    bool manufacture();
    void stop();

    std::string dir_, socket_;
    std::string why_;
    pid_t pid_ = -1;
};

}  // namespace tbtest
