// The key pair the program offers hosts: the first public key of ~/.ssh, or
// a new Ed25519 pair made by ssh-keygen.

#include "TidewatchCore/Config/SSHConfigEngine.h"

#include "TidewatchCore/Config/SSHCommandLine.h"
#include "TidewatchCore/Config/SSHConfigSyntax.h"
#include "TidewatchCore/Files/AtomicFile.h"
#include "TidewatchCore/Model/TextUtil.h"
#include "TidewatchCore/Process/ProcessRunner.h"

#include <unistd.h>

#include <climits>

namespace tw {
namespace SSHConfigEngine {

using namespace syntax;

namespace {

std::optional<std::string> readPublicKeyFile(const std::string& path)
{
    const auto content = readRegularFile(path);
    if (!content || !text::isValidUTF8(*content))
        return std::nullopt;
    const std::string_view key = trimAllWhitespace(*content);
    if (key.empty())
        return std::nullopt;
    return std::string(key);
}

} // namespace

// ---------------------------------------------------------------------------
// Key pair

std::optional<MacPublicKey> readMacPublicKey(const std::string& sshDirectory)
{
    for (const char* name : {"id_ed25519.pub", "id_ecdsa.pub", "id_rsa.pub"}) {
        const std::string path = joinPath(sshDirectory, name);
        if (auto key = readPublicKeyFile(path))
            return MacPublicKey{path, std::move(*key)};
    }
    return std::nullopt;
}

MacPublicKey ensureEd25519KeyPair(const std::string& sshDirectory)
{
    return detail::ensureEd25519KeyPair(sshDirectory, SSHCommandLine::sshKeygenPath, detail::keyComment());
}

namespace detail {

std::string keyComment()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) == 0) {
        const std::string_view trimmed = trimAllWhitespace(name);
        if (!trimmed.empty())
            return std::string(trimmed);
    }
    return "mac";
}

MacPublicKey ensureEd25519KeyPair(const std::string& sshDirectory, const std::string& keygenPath,
                                  const std::string& comment)
{
    if (auto existing = readMacPublicKey(sshDirectory))
        return *existing;

    createDirectories(sshDirectory, 0700);
    const std::string privateKeyPath = joinPath(sshDirectory, "id_ed25519");
    const std::string publicKeyPath = privateKeyPath + ".pub";

    // ssh-keygen would ask whether to overwrite it; whatever the answer, a
    // private key whose public half is missing is the user's to sort out.
    if (pathExists(privateKeyPath))
        throw SSHConfigError::writeFailed(privateKeyPath + " 已存在，但没有可用的 id_ed25519.pub；为免覆盖私钥，未运行 ssh-keygen。"
                                          "可用 ssh-keygen -y -f " + privateKeyPath + " > " + publicKeyPath + " 重新导出公钥");

    ProcessSpec spec;
    spec.executable = keygenPath;
    spec.arguments = {"-t", "ed25519", "-C", comment, "-f", privateKeyPath, "-N", ""};
    // stdin stays /dev/null, so any question ssh-keygen might ask reads EOF, "no".
    const ProcessResult result = runProcess(spec);
    if (!result.launched)
        throw std::runtime_error("cannot start " + keygenPath + ": " + result.launchError);

    if (result.exitCode == 0)
        if (auto key = readPublicKeyFile(publicKeyPath))
            return MacPublicKey{publicKeyPath, std::move(*key)};
    throw SSHConfigError::writeFailed("ssh-keygen 生成密钥失败");
}

} // namespace detail

} // namespace SSHConfigEngine
} // namespace tw
