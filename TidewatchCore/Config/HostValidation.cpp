// The checks of a host record before it is written.

#include "TidewatchCore/Config/HostValidation.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"
#include "TidewatchCore/Config/SSHConfigResolver.h"
#include "TidewatchCore/Model/TextUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>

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
struct TextField {
    const char* keyword;
    std::string SSHHostConfig::*member;
    unsigned bit;
    // ssh takes one plain word here: a host name, a jump host (read with its
    // quotes on), a time. User, IdentityFile and ControlPath are written in
    // quotes where they need them and ssh takes them off again.
    bool singleWord;
};
constexpr TextField textFields[] = {
    {"HostName", &SSHHostConfig::hostName, SSHHostField::hostName, true},
    {"User", &SSHHostConfig::user, SSHHostField::user, false},
    {"IdentityFile", &SSHHostConfig::identityFile, SSHHostField::identityFile, false},
    {"ControlPath", &SSHHostConfig::controlPath, SSHHostField::controlPath, false},
    {"ControlPersist", &SSHHostConfig::controlPersist, SSHHostField::controlPersist, true},
    {"ProxyJump", &SSHHostConfig::proxyJump, SSHHostField::proxyJump, true},
};

// Asked of every text of every host at each save: one pass over the bytes.
bool hasLineBreakOrNul(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::optional<std::string> structureProblem(const SSHHostConfig& host)
{
    // Named only in a refusal: most hosts have none.
    const auto named = [&] { return printable(host.primaryAlias()); };
    auto injected = [&](std::string_view field) {
        return text::format("主机 %s 的 %.*s 含有换行符、回车符或 NUL 字符，写入会改变 SSH 配置的结构", named().c_str(),
                            static_cast<int>(field.size()), field.data());
    };

    for (const auto& alias : host.aliases)
        if (hasLineBreakOrNul(alias))
            return injected("Host 别名");
    for (const TextField& field : textFields)
        if (hasLineBreakOrNul(host.*field.member))
            return injected(field.keyword);
    for (const auto& comment : host.leadingComments)
        if (hasLineBreakOrNul(comment))
            return injected("注释");
    for (const auto& rule : host.portForwards) {
        if (hasLineBreakOrNul(rule.bindAddress) || hasLineBreakOrNul(rule.remoteHost) || hasLineBreakOrNul(rule.label))
            return injected("端口转发");
        // An address with a blank would split the forward line into extra
        // arguments, and ssh then rejects the whole file.
        if (rule.isEnabled && (SSHConfigEngine::containsConfigWhitespace(rule.bindAddress) || SSHConfigEngine::containsConfigWhitespace(rule.remoteHost)))
            return text::format("主机 %s 的端口转发地址含有空白字符: \"%s\"", named().c_str(),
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
            return text::format("主机 %s 的指令名无效: \"%s\"", named().c_str(), printable(directive.key).c_str());
    }

    const std::string patterns = host.aliases.empty() ? host.effectiveTargetHost() : text::join(host.aliases, " ");
    if (SSHConfigEngine::isBlankConfigText(patterns))
        return std::string("有一个主机既没有别名也没有 HostName，无法写出它的 Host 行");
    if (host.port < 1 || host.port > 65535)
        return text::format("主机 %s 的端口 %lld 不在 1 到 65535 之间", named().c_str(), static_cast<long long>(host.port));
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
    for (const TextField& field : textFields) {
        if (text::hasControlCharacters(host.*field.member, false))
            return controlIn(field.keyword);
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

// A value as a message shows it: control characters as "?", long ones cut.
std::string shown(std::string_view value)
{
    return "「" + text::boundedMessage(printable(value), 200) + "」";
}

// Why ssh refuses a configuration that holds only a Host line and these
// lines, without the file and line number ssh would name; empty when it
// takes them.
std::string sshRefusal(const std::string& lines)
{
    const std::string refusal =
        SSHConfigResolver::fromText("Host x\n" + lines + "\n", "config").resolve("x").refusal;
    const std::size_t at = refusal.find("行: ");
    return at == std::string::npos ? refusal : refusal.substr(at + std::string_view("行: ").size());
}

// The host the reader makes of a Host line and these lines.
std::optional<SSHHostConfig> readBack(const std::string& line)
{
    return SSHConfigEngine::parseHostBlock({"Host x", line}, {});
}

const TextField* textField(std::string_view keyword)
{
    for (const TextField& field : textFields)
        if (keyword == field.keyword)
            return &field;
    return nullptr;
}

constexpr const char* wordCharacters = "\"'#=";

std::optional<std::string> addressProblem(const char* field, const std::string& value)
{
    if (SSHConfigEngine::containsConfigWhitespace(value) || value.find_first_of("\"'\\=#") != std::string::npos)
        return std::string(field) + "不能含有引号、=、#、反斜杠或空白字符";
    return std::nullopt;
}

std::optional<std::string> portProblem(const char* field, std::int64_t port)
{
    if (port < 1 || port > 65535)
        return text::format("%s %lld 不在 1 到 65535 之间", field, static_cast<long long>(port));
    return std::nullopt;
}

// The values of the text fields a save writes into host's block: all of a
// new host's (as the fixed form writes them), the changed ones of a block
// that was read.
std::vector<std::pair<const TextField*, std::string>> valuesWrittenAnew(const SSHHostConfig& host)
{
    std::vector<std::pair<const TextField*, std::string>> values;
    if (host.blockText.empty()) {
        for (const TextField& field : textFields) {
            std::string value = host.*field.member;
            if (field.bit == SSHHostField::hostName)
                value = host.effectiveTargetHost();
            const bool sharing = field.bit == SSHHostField::controlPath || field.bit == SSHHostField::controlPersist;
            if (sharing && !host.controlMaster)
                continue;
            if (sharing && value.empty())
                continue; // the program's own default
            if (!value.empty())
                values.emplace_back(&field, std::move(value));
        }
        return values;
    }
    const unsigned fields = SSHConfigEngine::fieldsWrittenAnew(host);
    for (const TextField& field : textFields)
        if ((fields & field.bit) && !(host.*field.member).empty())
            values.emplace_back(&field, host.*field.member);
    return values;
}

std::string forwardName(const PortForwardRule& rule)
{
    const std::int64_t listening = rule.kind == PortForwardKind::remote ? rule.remotePort : rule.localPort;
    return std::string(shortBadge(rule.kind)) + " :" + std::to_string(listening);
}

// The values a save writes anew that would not come back as they were given.
std::optional<std::string> writtenValueProblem(const SSHHostConfig& host)
{
    const auto named = [&] { return printable(host.primaryAlias()); };
    for (const auto& [field, value] : valuesWrittenAnew(host))
        if (auto problem = fieldValueProblem(field->keyword, value))
            return "主机 " + named() + " 的 " + *problem;
    for (const std::size_t index : SSHConfigEngine::forwardsWrittenAnew(host)) {
        const PortForwardRule& rule = host.portForwards[index];
        if (auto problem = forwardProblem(rule))
            return "主机 " + named() + " 的端口转发 " + forwardName(rule) + " 的" + *problem;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> fieldValueProblem(std::string_view keyword, std::string_view value)
{
    const TextField* field = textField(keyword);
    if (!field)
        return std::nullopt;
    const std::string name(keyword);
    if (field->singleWord
        && (SSHConfigEngine::containsConfigWhitespace(value) || value.find_first_of(wordCharacters) != std::string_view::npos))
        return name + " 不能含有引号、=、# 或空白字符: " + shown(value);
    const std::string line = "    " + name + " " + SSHConfigEngine::configValueWord(value);
    const std::optional<SSHHostConfig> read = readBack(line);
    if (!read || (*read).*field->member != value || !read->extraDirectives.empty() || !(read->fieldsInBlock & field->bit))
        return name + " " + shown(value) + "写入后会被读成另一个值";
    if (const std::string refusal = sshRefusal(line); !refusal.empty())
        return name + " " + shown(value) + "不被 ssh 接受: " + refusal;
    return std::nullopt;
}

std::optional<std::string> forwardProblem(const PortForwardRule& rule)
{
    if (auto problem = addressProblem("绑定地址", rule.bindAddress))
        return problem;
    const bool dynamic = rule.kind == PortForwardKind::dynamic;
    if (!dynamic)
        if (auto problem = addressProblem("目标主机", rule.remoteHost))
            return problem;
    if (auto problem = portProblem("本机端口", rule.localPort))
        return problem;
    if (!dynamic)
        if (auto problem = portProblem("远端端口", rule.remotePort))
            return problem;

    // The writer writes the rule's own line; it must come back as this rule.
    const std::string line = rule.configLine();
    const std::optional<SSHHostConfig> read = readBack(line);
    const PortForwardRule* back = read && read->portForwards.size() == 1 && read->extraDirectives.empty()
        ? &read->portForwards.front() : nullptr;
    if (!back || back->kind != rule.kind || back->configLine() != line) {
        if (back && !dynamic) {
            PortForwardRule target = rule;
            target.remoteHost = back->remoteHost;
            if (target.configLine() == back->configLine())
                return "目标主机" + shown(rule.remoteHost) + "写入后会被读成" + shown(back->remoteHost);
        }
        if (back && back->bindAddress != rule.bindAddress)
            return "绑定地址" + shown(rule.bindAddress) + "写入后会被读成" + shown(back->bindAddress);
        return "写入的行" + shown(text::trim(line)) + "读回时不再是这条规则";
    }
    if (const std::string refusal = sshRefusal(line); !refusal.empty())
        return "写入的行" + shown(text::trim(line)) + "不被 ssh 接受: " + refusal;
    return std::nullopt;
}

std::optional<std::string> writeProblem(const SSHHostConfig& host)
{
    if (auto problem = structureProblem(host))
        return problem;
    return writtenValueProblem(host);
}

std::optional<std::string> validateHost(const SSHHostConfig& host)
{
    if (auto problem = misreadProblem(host))
        return problem;
    return writeProblem(host);
}

bool isIPAddressLiteral(std::string_view text)
{
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN)
        return false;
    const std::string address(text);
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, address.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, address.c_str(), &v6) == 1;
}

bool isDNSHostName(std::string_view text)
{
    if (!text.empty() && text.back() == '.')
        text.remove_suffix(1); // the absolute form of the same name
    if (text.empty() || text.size() > 253)
        return false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t dot = std::min(text.find('.', start), text.size());
        const std::string_view label = text.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        const bool plain = std::all_of(label.begin(), label.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        });
        if (!plain)
            return false;
        start = dot + 1;
    }
    return true;
}

namespace {

std::string peerName(const TailscalePeer& peer)
{
    return shown(peer.hostName.empty() ? peer.id : peer.hostName);
}

} // namespace

std::optional<std::string> peerAddressProblem(const TailscalePeer& peer)
{
    for (const std::string& address : peer.tailscaleIPs)
        if (!isIPAddressLiteral(address))
            return "节点" + peerName(peer) + "的 Tailscale 地址" + shown(address) + "不是 IP 地址";
    return std::nullopt;
}

std::optional<std::string> peerImportProblem(const TailscalePeer& peer)
{
    if (auto problem = peerAddressProblem(peer))
        return problem;
    if (!peer.dnsName.empty() && !isDNSHostName(peer.dnsName))
        return "节点" + peerName(peer) + "的 DNS 名称" + shown(peer.dnsName)
               + "不是有效的主机名（只能由字母、数字、连字符和点组成）";
    if (peer.tailscaleIPs.empty() && peer.dnsName.empty())
        return "节点" + peerName(peer) + "既没有 Tailscale 地址也没有 DNS 名称，无法连接";
    return std::nullopt;
}

} // namespace tw::HostValidation
