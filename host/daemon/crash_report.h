// trustbusd's crash report: when a module (or the host) dies of a fault, the node writes to
// its error stream what died and where (docs/abi.md, "When a module crashes").
#pragma once

#include <string>

namespace tbd {

// Installs the report for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT: one line naming the
// node, the signal and its cause, the thread and its module; one with the kind, route, step
// and trace of the message that module was last handed; a backtrace (with libunwind); then the
// process dies of the same signal (a core file, where the system keeps them). Everything the
// handler needs is set up here: it allocates nothing, takes no lock and writes with write(2).
// REQUIRES: called once, on the main thread, before the node's modules load.
void install_crash_report(const std::string &node_name);

// Takes note of where each loaded library lies, so that the backtrace names the library of
// each frame. Call again once the modules are loaded.
void crash_report_note_libraries();

}  // namespace tbd
