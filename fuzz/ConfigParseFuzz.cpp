// libFuzzer target for the configuration reader and writer.
//
// Any input: parse and serialize must not crash. For every document the save
// would accept, one write reaches the fixed point: reading what was written
// gives the same document back and writing it again gives the same bytes.

#include "TidewatchCore/Config/SSHConfigEngine.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

using namespace tw;

namespace {

SSHConfigDocument withoutIds(SSHConfigDocument document)
{
    for (SSHConfigEntry& entry : document.entries) {
        if (SSHHostConfig* host = entry.hostConfig()) {
            host->id = Uuid{};
            for (PortForwardRule& rule : host->portForwards)
                rule.id = Uuid{};
            // A block kept line by line names its forwards by those ids too.
            for (SSHBlockLine& line : host->blockLines.edit())
                line.forwardID = Uuid{};
        }
    }
    return document;
}

[[noreturn]] void fail(const char* what, std::string_view first, std::string_view second)
{
    std::fprintf(stderr, "%s\n--- first (%zu bytes)\n%.*s\n--- second (%zu bytes)\n%.*s\n", what, first.size(),
                 static_cast<int>(first.size()), first.data(), second.size(), static_cast<int>(second.size()),
                 second.data());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const SSHConfigDocument first = SSHConfigEngine::parse(input);
    const std::string written = SSHConfigEngine::serialize(first);
    for (const SSHHostConfig& host : first.hosts())
        (void)SSHConfigEngine::serializeHost(host);

    if (written.empty() || written.back() != '\n')
        fail("the text must end with one LF", input, written);
    if (SSHConfigEngine::unwritableReason(first))
        return 0; // the save refuses this document; nothing reaches a file

    if (written.find("\r\n") != std::string::npos)
        fail("a written line ends in CR", input, written);

    const SSHConfigDocument reread = SSHConfigEngine::parse(written);
    const std::string rewritten = SSHConfigEngine::serialize(reread);
    if (rewritten != written)
        fail("a second write changed the text", written, rewritten);
    if (withoutIds(SSHConfigEngine::parse(rewritten)) != withoutIds(reread))
        fail("reading the written text gave another document", written, rewritten);
    if (SSHConfigEngine::unwritableReason(reread))
        fail("a written document became unwritable", input, written);
    return 0;
}
