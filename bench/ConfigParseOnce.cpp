// One-shot reader and writer, to time a fresh process against `ssh -G` on the
// same file:
//     ConfigParseOnce FILE            parse FILE, write the serialized text to stdout
//     ConfigParseOnce --generate N    print the benchmarks' configuration of N blocks

#include "GeneratedConfig.h"
#include "TidewatchCore/AtomicFile.h"
#include "TidewatchCore/SSHConfigEngine.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool writeAll(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string_view(argv[1]) == "--generate")
        return writeAll(tw::bench::generatedConfig(std::atoi(argv[2]))) ? 0 : 1;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE | --generate BLOCKS\n", argv[0]);
        return 2;
    }
    const auto text = tw::readRegularFile(argv[1]);
    if (!text) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    return writeAll(tw::SSHConfigEngine::serialize(tw::SSHConfigEngine::parse(*text))) ? 0 : 1;
}
