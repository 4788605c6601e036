// Spawning detached tasks without losing their exceptions.
//
// asio::detached drops an exception thrown by a task. spawn() instead rethrows it from the
// completion handler, so it leaves io_context::run() and ends the program loudly; pass
// on_error to report and keep running instead.
#pragma once

#include <exception>
#include <functional>
#include <utility>

#include <asio/co_spawn.hpp>

namespace runtime {

template <class Executor, class Awaitable>
void spawn(const Executor& ex, Awaitable&& task,
           std::function<void(std::exception_ptr)> on_error = {}) {
    asio::co_spawn(ex, std::forward<Awaitable>(task),
                   [on_error = std::move(on_error)](std::exception_ptr e) {
                       if (!e) return;
                       if (on_error) {
                           on_error(e);
                       } else {
                           std::rethrow_exception(e);
                       }
                   });
}

}  // namespace runtime
