#pragma once

#include "TidewatchCore/Model/Models.h"

#include <cstdio>

namespace tw {

// Loads the configuration, reads the public key, queries Tailscale (status,
// then the network check) and probes every host in file order with a forced
// login check, one after the other. A configuration that exists but cannot
// be read (a folder, a FIFO, no permission) counts as no hosts, and one line
// on err (when given) names its path and why.
TelemetryDumpReport buildTelemetryReport(std::FILE* err = nullptr);

// The --dump-json mode: prints the report and one newline on out and returns
// 0; when the report can't be encoded, prints one line on err and returns 1.
// A configuration it could not read is told on err too, and is no failure.
// Needs no display: it runs before anything of the interface exists. SIGINT,
// SIGTERM and SIGHUP end the process groups of its running children before
// the dump dies of the signal.
int runTelemetryDump(std::FILE* out, std::FILE* err);

} // namespace tw
