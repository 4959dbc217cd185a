/*
 * Holds a shared_future of a resolver, so every copy of a ResolverReading waits on and returns the
 * same result. A value given up front sits in an already-fulfilled promise, while a background
 * reading comes from runBeside.
 */
#include "TidewatchCore/Config/ResolverReading.h"

#include "TidewatchCore/Process/Beside.h"

#include <exception>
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
    if (!m_state)
        return nullptr;
    try {
        // Blocks until the reading is done. A shared_future can be read again, so repeated calls
        // and copies all get the same pointer.
        return m_state->read.get();
    } catch (const std::exception&) {
        // Out of memory, most likely: whoever asked reads the text itself.
        return nullptr;
    }
}

} // namespace tw
