// The service's asynchronous runtime: an I/O context run by two worker threads, and a blocking
// pool for work that may block (the local API's handlers, research runs, the voice stop, the
// shutdown save). `run_blocking` moves one job to the pool and resumes the waiting task on the
// runtime when it ends, so a runtime thread is never held by blocking work.
#pragma once

#include "platform/thread_priority.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace quill::service {

// The threads of the blocking pool.
inline constexpr std::size_t kBlockingThreads = 16;

// Runs `job` on `pool`, whose threads run below the default priority (the telemetry worker and the
// receiver go first); an exception that leaves it is rethrown in the waiting task, which is how a
// job that "did not complete" is told apart from one that failed with a text.
//
// Not a coroutine itself, and callers pass a named job (std::move of a local): GCC 12 can destroy
// a class-type temporary of a co_await expression twice, so none is made here.
template <class R, class F> auto run_blocking(boost::asio::thread_pool& pool, F job) {
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                     void(std::exception_ptr, R)>(
      [&pool](auto handler, std::shared_ptr<F> job) {
        boost::asio::post(pool, [handler = std::move(handler), job]() mutable {
          platform::lower_current_thread_priority();
          std::exception_ptr failure;
          R result{};
          try {
            result = (*job)();
          } catch (...) {
            failure = std::current_exception();
          }
          auto ex = boost::asio::get_associated_executor(handler);
          boost::asio::dispatch(
              ex, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
                std::move(handler)(failure, std::move(result));
              });
        });
      },
      boost::asio::use_awaitable, std::make_shared<F>(std::move(job)));
}

} // namespace quill::service
