// One-shot reader and writer, to time a fresh process against `ssh -G` on the
// same file:
//     ConfigParseOnce FILE            parse FILE, write the serialized text to stdout
//     ConfigParseOnce --generate N    print the benchmarks' configuration of N blocks
//     ConfigParseOnce --resolve FILE  parse FILE and resolve every host as ssh would, print how many

#include "GeneratedConfig.h"
#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Config/SSHConfigResolver.h"
#include "TidewatchCore/Files/AtomicFile.h"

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
    if (argc == 3 && std::string_view(argv[1]) == "--resolve") {
        const auto text = tw::readRegularFile(argv[2]);
        if (!text)
            return 1;
        const auto hosts = tw::SSHConfigEngine::parse(*text).hosts();
        const auto resolver = tw::SSHConfigResolver::fromText(*text, argv[2]);
        std::size_t resolved = 0;
        for (const tw::SSHHostConfig& host : hosts)
            resolved += !resolver.resolve(host.primaryAlias()).hostName.text.empty();
        std::printf("%zu\n", resolved);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE | --generate BLOCKS | --resolve FILE\n", argv[0]);
        return 2;
    }
    const auto text = tw::readRegularFile(argv[1]);
    if (!text) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    return writeAll(tw::SSHConfigEngine::serialize(tw::SSHConfigEngine::parse(*text))) ? 0 : 1;
}
