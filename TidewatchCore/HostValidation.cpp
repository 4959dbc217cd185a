// The checks of a host record before it is written.

#include "TidewatchCore/HostValidation.h"

#include "TidewatchCore/SSHConfigEngine.h"
#include "TidewatchCore/TextUtil.h"

#include <algorithm>
#include <string_view>
#include <utility>


namespace tw::HostValidation {

namespace {

std::string printable(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

// The text fields each written as one directive of the host's block.
constexpr std::pair<const char*, std::string SSHHostConfig::*> textFields[] = {
    {"HostName", &SSHHostConfig::hostName},         {"User", &SSHHostConfig::user},
    {"IdentityFile", &SSHHostConfig::identityFile}, {"ControlPath", &SSHHostConfig::controlPath},
    {"ControlPersist", &SSHHostConfig::controlPersist}, {"ProxyJump", &SSHHostConfig::proxyJump},
};

bool hasLineBreakOrNul(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::optional<std::string> structureProblem(const SSHHostConfig& host)
{
    const std::string name = printable(host.primaryAlias());
    auto injected = [&](std::string_view field) {
        return text::format("主机 %s 的 %.*s 含有换行符、回车符或 NUL 字符，写入会改变 SSH 配置的结构", name.c_str(),
                            static_cast<int>(field.size()), field.data());
    };

    for (const auto& alias : host.aliases)
        if (hasLineBreakOrNul(alias))
            return injected("Host 别名");
    for (const auto& [field, member] : textFields)
        if (hasLineBreakOrNul(host.*member))
            return injected(field);
    for (const auto& comment : host.leadingComments)
        if (hasLineBreakOrNul(comment))
            return injected("注释");
    for (const auto& rule : host.portForwards) {
        if (hasLineBreakOrNul(rule.bindAddress) || hasLineBreakOrNul(rule.remoteHost) || hasLineBreakOrNul(rule.label))
            return injected("端口转发");
        // An address with a blank would split the forward line into extra
        // arguments, and ssh then rejects the whole file.
        if (rule.isEnabled && (SSHConfigEngine::containsConfigWhitespace(rule.bindAddress) || SSHConfigEngine::containsConfigWhitespace(rule.remoteHost)))
            return text::format("主机 %s 的端口转发地址含有空白字符: \"%s\"", name.c_str(),
                                printable(SSHConfigEngine::containsConfigWhitespace(rule.bindAddress) ? rule.bindAddress : rule.remoteHost).c_str());
    }
    for (const auto& directive : host.extraDirectives) {
        if (hasLineBreakOrNul(directive.key) || hasLineBreakOrNul(directive.value))
            return injected("指令 " + printable(directive.key));
        // An empty or odd key would make the value, or part of the key, the directive.
        // Host and Match, in any spelling (ssh's keywords are ASCII and case-blind),
        // start a new block in ssh.
        const std::string keyword = text::toLowerASCII(directive.key);
        if (directive.key.empty() || directive.key.front() == '#' || SSHConfigEngine::containsConfigWhitespace(directive.key)
            || directive.key.find('=') != std::string::npos || keyword == "host" || keyword == "match")
            return text::format("主机 %s 的指令名无效: \"%s\"", name.c_str(), printable(directive.key).c_str());
    }

    const std::string patterns = host.aliases.empty() ? host.effectiveTargetHost() : text::join(host.aliases, " ");
    if (SSHConfigEngine::isBlankConfigText(patterns))
        return std::string("有一个主机既没有别名也没有 HostName，无法写出它的 Host 行");
    if (host.port < 1 || host.port > 65535)
        return text::format("主机 %s 的端口 %lld 不在 1 到 65535 之间", name.c_str(), static_cast<long long>(host.port));
    return std::nullopt;
}

// Values that would still be written but misread: other control characters,
// an alias ssh would take for an option.
std::optional<std::string> misreadProblem(const SSHHostConfig& host)
{
    const std::string name = text::hasControlCharacters(host.primaryAlias(), false) ? std::string("(未命名)")
                                                                                   : host.primaryAlias();
    const auto controlIn = [&](const char* field) { return "主机 " + name + " 的 " + field + " 含有控制字符"; };

    for (const std::string& alias : host.aliases) {
        if (text::hasControlCharacters(alias, false))
            return controlIn("Host 别名");
    }
    for (const auto& [field, member] : textFields) {
        if (text::hasControlCharacters(host.*member, false))
            return controlIn(field);
    }
    for (const PortForwardRule& rule : host.portForwards) {
        if (text::hasControlCharacters(rule.bindAddress, false) || text::hasControlCharacters(rule.remoteHost, false)
            || text::hasControlCharacters(rule.label, false))
            return controlIn("端口转发");
    }
    // Comments and uninterpreted directives come from the file itself and are
    // written back as they were read, tabs included.
    for (const std::string& comment : host.leadingComments) {
        if (text::hasControlCharacters(comment, true))
            return controlIn("注释");
    }
    for (const SSHDirective& directive : host.extraDirectives) {
        if (text::hasControlCharacters(directive.key, false) || text::hasControlCharacters(directive.value, true))
            return controlIn("指令");
    }
    for (const std::string& alias : host.aliases) {
        if (!alias.empty() && alias.front() == '-')
            return "主机别名 " + alias + " 以 \"-\" 开头，ssh 会把它当作选项";
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> writeProblem(const SSHHostConfig& host)
{
    return structureProblem(host);
}

std::optional<std::string> validateHost(const SSHHostConfig& host)
{
    if (auto problem = misreadProblem(host))
        return problem;
    return structureProblem(host);
}

} // namespace tw::HostValidation
