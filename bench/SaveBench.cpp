// Saving one changed host of a 1,000-block configuration (800 managed hosts,
// three forwards each), beside its floor: the atomic writes of the same files
// the save has to do. A save changes the configuration and rotates the
// backup; the forwards are untouched, so the side file needs no write.

#include "GeneratedConfig.h"
#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Files/AtomicFile.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace tw;

namespace {

struct Folder {
    std::string path;
    Folder()
    {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/tidewatch-save-bench.XXXXXX";
        path = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~Folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

SSHHostConfig* hostAt(SSHConfigDocument& document, std::size_t index)
{
    for (auto& entry : document.entries)
        if (SSHHostConfig* host = entry.hostConfig(); host && index-- == 0)
            return host;
    return nullptr;
}

// Each round gives host 500 another user, as the studio's save does.
void BM_SaveOneHost(benchmark::State& state)
{
    Folder folder;
    const std::string config = folder.path + "/config";
    SSHConfigDocument document = SSHConfigEngine::parse(bench::generatedConfig(1000));
    SSHConfigEngine::saveDocument(document, config);
    SSHConfigEngine::saveDocument(document, config);
    SSHHostConfig* host = hostAt(document, 500);
    int round = 0;
    for (auto _ : state) {
        host->user = "dev" + std::to_string(++round % 2);
        SSHConfigEngine::saveDocument(document, config);
    }
}
BENCHMARK(BM_SaveOneHost)->Unit(benchmark::kMillisecond)->MinTime(2);

// The floor: atomic writes of the files a save leaves, with their bytes, arg
// of them (2: the configuration and its backup; 3: and the forwards side file).
void BM_SaveFloorAtomicWrites(benchmark::State& state)
{
    Folder saved;
    SSHConfigEngine::saveDocument(SSHConfigEngine::parse(bench::generatedConfig(1000)), saved.path + "/config");
    SSHConfigEngine::saveDocument(SSHConfigEngine::parse(bench::generatedConfig(1000)), saved.path + "/config");
    std::vector<std::string> files;
    for (const char* name : {"config", "config.tidewatch.bak", "tidewatch_forwards.json"})
        files.push_back(readRegularFile(saved.path + "/" + name).value_or(""));
    Folder folder;
    for (auto _ : state) {
        for (int file = 0; file < state.range(0); ++file)
            writeFileAtomically(folder.path + "/file" + std::to_string(file), files[std::size_t(file)], 0600);
    }
}
BENCHMARK(BM_SaveFloorAtomicWrites)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace
