/*
 * Waits for signals in an Asio signal set on a private loop and thread, so the callback runs as
 * ordinary code and not inside a signal handler.
 */
#include "kiln/http/interrupt.h"

#include <csignal>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace kiln::http {

struct InterruptWatcher::Impl {
  explicit Impl(std::function<void()> f) : fn(std::move(f)), signals(ioc, SIGINT, SIGTERM) {}

  void arm() {
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;
      fn();
      // One async_wait covers one signal; without a new wait the loop would run out of work and
      // the thread would end.
      arm();
    });
  }

  std::function<void()> fn;
  boost::asio::io_context ioc;
  boost::asio::signal_set signals;
  std::thread thread;
};

InterruptWatcher::InterruptWatcher(std::function<void()> fn)
    : impl_(std::make_unique<Impl>(std::move(fn))) {
  // Armed before the thread starts, since run() returns at once when nothing is pending.
  impl_->arm();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

InterruptWatcher::~InterruptWatcher() {
  boost::system::error_code ignored;
  impl_->signals.cancel(ignored);
  impl_->ioc.stop();
  // Waits for a running fn to return, so fn must not destroy its own watcher.
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace kiln::http
