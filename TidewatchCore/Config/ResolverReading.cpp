#include "TidewatchCore/Config/ResolverReading.h"

#include "TidewatchCore/Process/Beside.h"

#include <future>
#include <utility>

namespace tw {

struct ResolverReading::State {
    std::shared_future<std::shared_ptr<const SSHConfigResolver>> read;
};

ResolverReading::ResolverReading(std::shared_ptr<const SSHConfigResolver> read)
    : m_state(std::make_shared<State>())
{
    std::promise<std::shared_ptr<const SSHConfigResolver>> now;
    now.set_value(std::move(read));
    m_state->read = now.get_future().share();
}

ResolverReading ResolverReading::inBackground(Read read)
{
    ResolverReading reading;
    reading.m_state = std::make_shared<State>();
    reading.m_state->read = runBeside(std::move(read)).share();
    return reading;
}

std::shared_ptr<const SSHConfigResolver> ResolverReading::get() const
{
    return m_state ? m_state->read.get() : nullptr;
}

} // namespace tw
