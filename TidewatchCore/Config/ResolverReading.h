#pragma once

#include <functional>
#include <memory>

namespace tw {

class SSHConfigResolver;

// What ssh makes of a whole configuration text: read already, or still being
// read on a thread of its own. Copies share the one reading.
class ResolverReading {
public:
    using Read = std::function<std::shared_ptr<const SSHConfigResolver>()>;

    // No reading.
    ResolverReading() = default;
    explicit ResolverReading(std::shared_ptr<const SSHConfigResolver> read);
    // read run on a thread of its own; here and now where no thread can be had.
    static ResolverReading inBackground(Read read);

    bool valid() const { return m_state != nullptr; }
    // The reading, once it is done; none when there is no reading, or it
    // failed (the caller then reads the text itself).
    std::shared_ptr<const SSHConfigResolver> get() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace tw
