#include "runtime.hpp"

#include "utils/log.hpp"
#include "utils/memory.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <future>

namespace tessery {

std::string format_main_error(const MainError& error) {
  std::string out = fmt::format("Error: {}\n", error.message);
  if (error.causes.empty()) return out;
  out += "\nCaused by:\n";
  if (error.causes.size() == 1) return out + fmt::format("    {}\n", error.causes.front());
  for (std::size_t i = 0; i < error.causes.size(); ++i)
    out += fmt::format("{:>5}: {}\n", i, error.causes[i]);
  return out;
}

unsigned available_cpus() {
  // A process pinned to a few CPUs (a service manager's CPUAffinity, taskset) gets as many
  // workers as it may use; more only wake each other for nothing.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// An exception thrown by a completion handler leaves `run()` itself. Tasks catch their own, so
// this is the last line only: the handler that threw is gone with its task, the process goes on.
void run_worker(asio::io_context& io) {
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      utils::get_logger(utils::kAppTarget)->error("A completion handler failed: {}", e.what());
    } catch (...) {
      utils::get_logger(utils::kAppTarget)->error("A completion handler failed");
    }
  }
}

}  // namespace

Runtime::ConnectionThread::ConnectionThread() : io(1), work(io.get_executor()) {
  // A timer makes the context's reactor (an epoll, a timer and an event descriptor) now, before
  // the web server counts the descriptors it may hand to connections.
  asio::steady_timer reactor{io};
}

Runtime::Runtime(unsigned workers) : work_(io_.get_executor()) {
  for (unsigned i = 0; i < std::max(1u, workers); ++i) {
    workers_.emplace_back([this] { run_worker(io_); });
    auto& t = connection_threads_.emplace_back(std::make_unique<ConnectionThread>());
    t->thread = std::thread([io = &t->io] { run_worker(*io); });
  }
}

asio::any_io_executor Runtime::connection_executor() {
  auto i = next_connection_.fetch_add(1, std::memory_order_relaxed) % connection_threads_.size();
  return connection_threads_[i]->io.get_executor();
}

Runtime::~Runtime() { shutdown(); }

std::expected<void, MainError> Runtime::block_on(
    asio::awaitable<std::expected<void, MainError>> main) {
  std::promise<std::expected<void, MainError>> done;
  // A strand: main awaits alternatives (`||`), whose sides must not run on two threads at once.
  asio::co_spawn(asio::make_strand(io_), std::move(main),
                 [&done](std::exception_ptr error, std::expected<void, MainError> result) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       result = std::unexpected(MainError{e.what(), {}});
                     } catch (...) {
                       result = std::unexpected(MainError{"unknown exception", {}});
                     }
                   }
                   done.set_value(std::move(result));
                 });
  return done.get_future().get();
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : connection_threads_) {
    t->work.reset();
    t->io.stop();
  }
  for (auto& t : workers_) t.join();
  for (auto& t : connection_threads_) t->thread.join();
  blocking_.shutdown();
}

bool prepare_process() {
  utils::bound_allocator_retention();
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Standard descriptors stay open across exec, so no O_CLOEXEC here.
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) return false;
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
  return true;
}

}  // namespace tessery
