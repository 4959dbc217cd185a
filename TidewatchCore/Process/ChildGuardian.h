#pragma once

// A small process of the program's own that ends the program's children
// when the program is gone, however it went: a crash or SIGKILL included,
// where no code of the program runs any more. Every child leads a process
// group of its own (ProcessRunner), which also holds what the child starts
// itself, such as the hop ssh runs for a ProxyJump; the kernel's death
// signal (PR_SET_PDEATHSIG) reaches only the child, and an ssh killed while
// it connects leaves its hop behind. The guardian is told of each group as
// it starts and ends; when the program's end of their socket closes, it
// ends every group still known (SIGTERM, then SIGKILL after a grace) and
// leaves.

#include <sys/types.h>

namespace tw::ChildGuardian {

// Forks the guardian. Call first thing in main, while the program still has
// one thread. False, and nothing started, when it can't be made; the program
// runs as before, its children ending with it by the death signal alone.
bool start();

// Whether a guardian was started and still listens.
bool isRunning();

// A child's process group began (its leader has just been started and not
// been reaped) or is about to be reaped. No-ops without a guardian; safe from
// any thread, never blocks.
void groupStarted(pid_t group);
void groupEnded(pid_t group);

} // namespace tw::ChildGuardian
