#pragma once

// Many TCP probes at once on one thread: non-blocking connects and banner
// reads over one poll() loop, each probe with its own deadlines, each result
// handed on the moment it is known. A probe here gives exactly the result that
// syncProbeTCP gives for the same target (syncProbeTCP is a batch of one).
//
// Numeric addresses are read on the loop itself. Names need getaddrinfo,
// which blocks, so a batch of more than one target resolves them on a few
// helper threads of its own while the other probes go on; a batch of one
// resolves on the calling thread. Nothing is cached: every target is resolved
// afresh, even when two targets name the same host.

#include "TidewatchCore/Probe/ConnectionProbeService.h"

#include <cstddef>
#include <functional>
#include <vector>

namespace tw::TCPProbeBatch {

// Called on the batch's thread for each target as soon as its result is known,
// in the order the probes finish: the target's index and its result.
using ResultHandler = std::function<void(std::size_t index, TCPProbeResult result)>;

struct Options {
    // How many names are resolved at once, at most; each takes a helper thread
    // for as long as its getaddrinfo call blocks.
    std::size_t maxResolverThreads = 8;
    // How many sockets the batch holds at once, at most. The others wait their
    // turn; a probe's time-out starts when it gets its socket, so waiting
    // never counts against a host.
    std::size_t maxOpenSockets = 64;
};

// Probes every target on the calling thread and returns once each has had its
// result. Holds one socket per probe in flight, never more than
// maxOpenSockets; when the process runs out of descriptors before that, the
// probes that could not get one wait for one of the batch's own sockets to
// close instead of failing.
void run(const std::vector<TCPProbeTarget>& targets, const ResultHandler& onResult, const Options& options = {});

} // namespace tw::TCPProbeBatch
