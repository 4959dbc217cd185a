#pragma once

// The random choices of a generator of test data: seeded, so a failing case
// comes back with the same seed.

#include <initializer_list>
#include <random>
#include <string>

namespace tw::test {

class SeededPicks {
public:
    explicit SeededPicks(unsigned seed)
        : m_random(seed)
    {
    }

    bool chance(int oneIn) { return pick(oneIn) == 0; }
    // From 0 to n - 1.
    int pick(int n) { return static_cast<int>(m_random() % static_cast<unsigned>(n)); }
    std::string pick(std::initializer_list<const char*> choices)
    {
        return *(choices.begin() + pick(static_cast<int>(choices.size())));
    }
    std::string pick(std::initializer_list<std::string> choices)
    {
        return *(choices.begin() + pick(static_cast<int>(choices.size())));
    }

private:
    std::mt19937 m_random;
};

} // namespace tw::test
