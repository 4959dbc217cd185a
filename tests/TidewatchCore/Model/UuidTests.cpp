// Random ids: version 4 form, never repeated, not even across a fork.

#include "TidewatchCore/Model/Uuid.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>

using namespace tw;

TEST(Uuid, GeneratedIdsAreVersionFourAndDistinct)
{
    std::set<Uuid> seen;
    // More ids than one batch of random bytes holds, so a refill is crossed.
    for (int i = 0; i < 1000; ++i) {
        const Uuid id = Uuid::generate();
        EXPECT_EQ(id.bytes[6] >> 4, 4);
        EXPECT_EQ(id.bytes[8] >> 6, 2);
        EXPECT_TRUE(seen.insert(id).second);
    }
}

TEST(Uuid, ForkedChildDoesNotRepeatTheParentsIds)
{
    (void)Uuid::generate(); // the parent has random bytes waiting
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const Uuid id = Uuid::generate();
        const bool sent = ::write(pipeEnds[1], id.bytes.data(), id.bytes.size())
            == static_cast<ssize_t>(id.bytes.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    Uuid childId;
    std::size_t got = 0;
    while (got < childId.bytes.size()) {
        const ssize_t n = ::read(pipeEnds[0], childId.bytes.data() + got, childId.bytes.size() - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, childId.bytes.size());
    EXPECT_NE(childId, Uuid::generate());
}
