#pragma once

// Starting a child that ends with this program, however the program ends (a
// crash or SIGKILL included): the child asks the kernel for SIGTERM when its
// parent goes (PR_SET_PDEATHSIG). The kernel sends it when the *thread* that
// forked the child ends, so every such fork runs on one thread that is made
// once and lives as long as the program.

#include "TidewatchCore/Process/SpawnSupport.h"

#include <sys/types.h>

#include <functional>

namespace tw::spawn {

// Runs job on the program-long spawning thread and waits for it.
void runOnSpawningThread(const std::function<void()>& job);

// forkExec with the child ending with the spawning thread. Call on the
// spawning thread.
int forkExecBoundToParent(ChildLaunch launch, pid_t& pid);

} // namespace tw::spawn
