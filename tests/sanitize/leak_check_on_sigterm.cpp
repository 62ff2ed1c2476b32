// Linked into the programs of sanitizer builds only. The service and the
// platform stand-ins never return from main (they are stopped by a signal),
// so LeakSanitizer's check at exit would never run. Instead SIGTERM runs the
// leak check, which ends the process with LeakSanitizer's exit code when it
// finds a leak; otherwise the process then ends by SIGTERM as it would
// without this file.
#include <pthread.h>
#include <sanitizer/lsan_interface.h>
#include <signal.h>

#include <thread>

namespace {

sigset_t terminationSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

void checkLeaksOnTermination() {
    sigset_t set = terminationSignal();
    int signal = 0;
    sigwait(&set, &signal);
    __lsan_do_leak_check();
    ::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGTERM);
}

// Runs before main, so that every thread the program starts inherits the
// blocked signal and only the watcher receives it.
const bool watching = [] {
    sigset_t set = terminationSignal();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(checkLeaksOnTermination).detach();
    return true;
}();

}  // namespace
