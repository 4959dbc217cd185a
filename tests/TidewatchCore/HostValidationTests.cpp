// One check of host data: what the writer refuses for any host, and what a
// save by the user refuses on top.

#include "TidewatchCore/HostValidation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace tw;

// A host that passes both checks; each case below changes only a part of it.
SSHHostConfig goodHost()
{
    SSHHostConfig host;
    host.id = Uuid::generate();
    host.aliases = {"box"};
    host.hostName = "10.0.0.2";
    host.user = "deploy";
    host.port = 22;
    return host;
}

TEST(HostValidation, TheWriterAndTheUsersSaveShareOneSetOfChecks)
{
    // writerRefuses is what writeProblem reports and saveRefuses is what validateHost reports.
    // reasonPart must appear in validateHost's message, and an empty reasonPart matches any
    // message.
    struct Case {
        const char* what;
        std::function<void(SSHHostConfig&)> change;
        bool writerRefuses;
        bool saveRefuses;
        const char* reasonPart;
    };
    // The save is stricter than the writer: an escape in an alias, or an alias that starts with
    // "-", is refused only on save. With no alias and a blank host name, there is no Host pattern
    // and both refuse. A disabled forward's blank address and a tab in a directive value pass both
    // checks.
    const Case cases[] = {
        {"nothing wrong", [](SSHHostConfig&) {}, false, false, ""},
        {"line break in the host name", [](SSHHostConfig& h) { h.hostName = "a\nProxyCommand x"; }, true, true, "控制字符"},
        {"NUL in the user", [](SSHHostConfig& h) { h.user = std::string("a\0b", 3); }, true, true, "控制字符"},
        {"escape in the alias", [](SSHHostConfig& h) { h.aliases = {"pc\x1b[31m"}; }, false, true, "控制字符"},
        {"alias like an option", [](SSHHostConfig& h) { h.aliases = {"-oProxyCommand=x"}; }, false, true, "\"-\""},
        {"no Host pattern", [](SSHHostConfig& h) { h.aliases = {}; h.hostName = " "; }, true, true, "Host 行"},
        {"port 0", [](SSHHostConfig& h) { h.port = 0; }, true, true, "65535"},
        {"port 65536", [](SSHHostConfig& h) { h.port = 65536; }, true, true, "65535"},
        {"blank in an enabled forward's address", [](SSHHostConfig& h) {
             // Every other field is valid, so only the blank in remoteHost can cause the refusal.
             PortForwardRule rule;
             rule.localPort = 8080;
             rule.remoteHost = "web host";
             rule.remotePort = 80;
             rule.isEnabled = true;
             h.portForwards = {rule};
         }, true, true, "空白字符"},
        {"blank in a disabled forward's address", [](SSHHostConfig& h) {
             PortForwardRule rule;
             rule.localPort = 8080;
             rule.remoteHost = "web host";
             rule.remotePort = 80;
             // Disabled, the same blank address is refused by neither check.
             rule.isEnabled = false;
             h.portForwards = {rule};
         }, false, false, ""},
        {"directive key with a blank", [](SSHHostConfig& h) { h.extraDirectives = {{"Proxy Command", "x"}}; }, true, true,
         "指令名无效"},
        {"empty directive key", [](SSHHostConfig& h) { h.extraDirectives = {{"", "x"}}; }, true, true, "指令名无效"},
        {"tab in a directive value", [](SSHHostConfig& h) { h.extraDirectives = {{"SendEnv", "A\tB"}}; }, false, false,
         ""},
    };
    for (const Case& c : cases) {
        // Labels every failure below with the case's description.
        SCOPED_TRACE(c.what);
        SSHHostConfig host = goodHost();
        c.change(host);
        EXPECT_EQ(HostValidation::writeProblem(host).has_value(), c.writerRefuses);
        const auto problem = HostValidation::validateHost(host);
        // ASSERT stops the test when the verdict is wrong, so the message is read only when
        // validateHost actually refused.
        ASSERT_EQ(problem.has_value(), c.saveRefuses);
        if (problem) {
            EXPECT_NE(problem->find(c.reasonPart), std::string::npos) << *problem;
        }
    }
}

} // namespace
