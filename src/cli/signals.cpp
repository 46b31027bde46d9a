#include "cli/signals.h"

#include <array>
#include <csignal>

#include "io/output_file.h"

namespace linreg {

namespace {

constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};

void onSignal(int signal) {
  removeTemporaryFiles();
  // The handler was reset to the default action on entry, so the signal ends the process
  // once this returns: whoever waits for it sees it killed by the signal, and a shell running
  // a script stops at an interrupt as it should, which _exit(128 + N) would not tell it.
  raise(signal);
}

}  // namespace

void removeTemporaryFilesOnSignals() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (const int s : kSignals) sigaddset(&action.sa_mask, s);
  action.sa_flags = static_cast<int>(SA_RESETHAND);  // 0x80000000 in glibc
  for (const int s : kSignals) {
    struct sigaction previous {};
    if (sigaction(s, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

}  // namespace linreg
