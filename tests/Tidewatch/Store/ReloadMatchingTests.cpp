// An edit put onto the host as the file holds it at save time: what the user
// changed or set goes over, everything else keeps what the file says now.

#include "Store/ReloadMatching.h"

#include "TidewatchCore/Config/SSHConfigEngine.h"

#include <gtest/gtest.h>

using namespace tw;

namespace {

SSHHostConfig readHost(const std::string& block)
{
    const std::vector<SSHHostConfig> hosts = SSHConfigEngine::parse(block).hosts();
    EXPECT_EQ(hosts.size(), 1u) << block;
    return hosts.empty() ? SSHHostConfig{} : hosts.front();
}

TEST(ApplyEditToFresh, FieldsTheUserSetGoOverEvenWithTheValueRead)
{
    // The block leaves the keep-alive to Host *, so the record holds the
    // program's 30; the user typed 30 all the same, and meanwhile another
    // program changed the user.
    const SSHHostConfig base = readHost("Host alpha\n    HostName 10.0.0.1\n    User deploy\n");
    SSHHostConfig edited = base;
    edited.serverAliveInterval = 30;
    edited.fieldsSetByUser = SSHHostField::serverAliveInterval;
    SSHHostConfig fresh = readHost("Host alpha\n    HostName 10.0.0.1\n    User elsewhere\n");
    fresh.id = base.id;

    const SSHHostConfig merged = applyEditToFresh(base, edited, fresh);
    EXPECT_EQ(merged.serverAliveInterval, 30);
    EXPECT_EQ(merged.fieldsSetByUser, unsigned(SSHHostField::serverAliveInterval));
    EXPECT_EQ(merged.user, "elsewhere");
    EXPECT_EQ(merged.fieldsInBlock, fresh.fieldsInBlock);
}

TEST(ApplyEditToFresh, AFieldTheUserDidNotTouchKeepsTheFilesValue)
{
    // The file now sets a keep-alive of its own; the user touched only the user.
    const SSHHostConfig base = readHost("Host alpha\n    HostName 10.0.0.1\n");
    SSHHostConfig edited = base;
    edited.user = "mine";
    edited.fieldsSetByUser = SSHHostField::user;
    SSHHostConfig fresh = readHost("Host alpha\n    HostName 10.0.0.1\n    ServerAliveInterval 15\n");
    fresh.id = base.id;

    const SSHHostConfig merged = applyEditToFresh(base, edited, fresh);
    EXPECT_EQ(merged.user, "mine");
    EXPECT_EQ(merged.serverAliveInterval, 15);
    EXPECT_EQ(merged.fieldsSetByUser, unsigned(SSHHostField::user));
}

} // namespace
