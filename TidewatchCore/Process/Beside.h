#pragma once

// Work that may run beside the caller's: a blocking step it need not wait
// for yet. The caller waits (get) before it needs the result; a future left
// unread waits for its work when it goes.

#include <future>
#include <system_error>
#include <type_traits>

namespace tw {

// work run on a thread of its own; here and now where no thread can be had.
template <class Work>
std::future<std::invoke_result_t<Work&>> runBeside(Work work)
{
    try {
        return std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        std::promise<std::invoke_result_t<Work&>> now;
        try {
            now.set_value(work());
        } catch (...) {
            now.set_exception(std::current_exception());
        }
        return now.get_future();
    }
}

} // namespace tw
