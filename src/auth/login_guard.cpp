#include "auth/login_guard.hpp"

#include "utils/notify.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>

namespace tessery::auth {

struct LoginGuard::Entry {
  Entry(std::string k, std::string s) : key(std::move(k)), source(std::move(s)) {}
  const std::string key;     // the source and the secret
  const std::string source;  // the address as counted: the checks go round by it
  utils::AsyncMutex turn;
  // The fields below are guarded by the state's mutex.
  unsigned failures = 0;
  Clock::time_point last_failure{};
  Clock::time_point not_before{};
  std::size_t users = 0;     // attempts waiting for or holding the turn
  std::size_t waiting = 0;   // those of them that had to wait
  std::size_t checking = 0;  // attempts admitted at once, without a turn
};

namespace {

// One admitted attempt waiting for a place among the checks.
struct CheckWaiter {
  CheckWaiter(asio::any_io_executor executor, std::string s)
      : notify(std::move(executor)), source(std::move(s)) {}
  enum class Status { queued, granted, refused };
  utils::Notify notify;
  const std::string source;
  Status status = Status::queued;  // guarded by the state's mutex
};

// The waiters of one source, first come first.
struct Source {
  std::string key;
  std::deque<std::shared_ptr<CheckWaiter>> waiters;
};

std::size_t default_checks() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
}

}  // namespace

struct LoginGuard::State {
  explicit State(LoginGuardPolicy p)
      : policy(p), free_checks(p.max_checks != 0 ? p.max_checks : default_checks()) {}

  const LoginGuardPolicy policy;
  mutable std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
  std::size_t waiting = 0;
  // The checks: free places, and the sources waiting for one in the order of their turns.
  std::size_t free_checks;
  std::size_t queued_checks = 0;
  std::list<Source> turns;
  std::unordered_map<std::string, std::list<Source>::iterator> sources;

  bool forgotten(const Entry& entry, Clock::time_point now) const {
    return entry.users == 0 && entry.checking == 0 &&
           (entry.failures == 0 || now - entry.last_failure >= policy.forget_after);
  }

  // Called with the mutex held, before a new address is added.
  void make_room(Clock::time_point now) {
    if (entries.size() < policy.max_addresses) return;
    std::erase_if(entries, [&](const auto& item) { return forgotten(*item.second, now); });
    while (entries.size() >= policy.max_addresses) {
      auto quietest = entries.end();
      for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it->second->users == 0 && it->second->checking == 0 &&
            (quietest == entries.end() ||
             it->second->last_failure < quietest->second->last_failure))
          quietest = it;
      if (quietest == entries.end()) return;  // every one is in use: they end with their attempts
      entries.erase(quietest);
    }
  }

  void leave(const std::shared_ptr<Entry>& entry, bool took_turn) {
    std::lock_guard lock{mutex};
    --(took_turn ? entry->users : entry->checking);
    if (entry->users != 0 || entry->checking != 0 || entry->failures != 0) return;
    auto it = entries.find(entry->key);
    if (it != entries.end() && it->second == entry) entries.erase(it);
  }

  // Hands free places to the waiting sources, one each in turn. Called with the mutex held.
  void grant_checks() {
    while (free_checks > 0 && !turns.empty()) {
      auto& source = turns.front();
      auto waiter = std::move(source.waiters.front());
      source.waiters.pop_front();
      --queued_checks;
      --free_checks;
      waiter->status = CheckWaiter::Status::granted;
      waiter->notify.notify();
      if (source.waiters.empty()) {
        sources.erase(source.key);
        turns.pop_front();
      } else {
        turns.splice(turns.end(), turns, turns.begin());
      }
    }
  }

  void return_check() {
    ++free_checks;
    grant_checks();
  }

  // A place at once, a place in the queue, or a refusal. When the queue is full, the source
  // with the most waiting gives its last one up to a source with at least two fewer: a burst
  // from some addresses cannot keep another one out. Called with the mutex held.
  CheckWaiter::Status queue_check(const std::shared_ptr<CheckWaiter>& waiter) {
    if (free_checks > 0 && turns.empty()) {
      --free_checks;
      return waiter->status = CheckWaiter::Status::granted;
    }
    auto mine = sources.find(waiter->source);
    std::size_t queued_here = mine == sources.end() ? 0 : mine->second->waiters.size();
    if (queued_checks >= policy.max_queued_checks) {
      auto most = std::max_element(turns.begin(), turns.end(), [](const auto& a, const auto& b) {
        return a.waiters.size() < b.waiters.size();
      });
      if (most == turns.end() || most->waiters.size() < queued_here + 2)
        return waiter->status = CheckWaiter::Status::refused;
      auto evicted = std::move(most->waiters.back());
      most->waiters.pop_back();  // leaves at least one: it held two or more
      --queued_checks;
      evicted->status = CheckWaiter::Status::refused;
      evicted->notify.notify();
    }
    if (mine == sources.end()) {
      turns.push_back(Source{waiter->source, {}});
      mine = sources.emplace(waiter->source, std::prev(turns.end())).first;
    }
    mine->second->waiters.push_back(waiter);
    ++queued_checks;
    return CheckWaiter::Status::queued;
  }

  // A waiter that stopped waiting: gives back its place, or leaves the queue.
  void withdraw(const std::shared_ptr<CheckWaiter>& waiter) {
    std::lock_guard lock{mutex};
    if (waiter->status == CheckWaiter::Status::granted) {
      waiter->status = CheckWaiter::Status::refused;  // given back once only
      return_check();
      return;
    }
    if (waiter->status == CheckWaiter::Status::refused) return;
    waiter->status = CheckWaiter::Status::refused;
    auto it = sources.find(waiter->source);
    if (it == sources.end()) return;
    auto& waiters = it->second->waiters;
    std::erase(waiters, waiter);
    --queued_checks;
    if (waiters.empty()) {
      turns.erase(it->second);
      sources.erase(it);
    }
  }
};

std::chrono::milliseconds LoginGuard::delay_after(const LoginGuardPolicy& policy,
                                                  unsigned failures) {
  if (failures < policy.free_failures) return std::chrono::milliseconds{0};
  auto delay = policy.first_delay;
  for (unsigned i = policy.free_failures; i < failures && delay < policy.max_delay; ++i) delay *= 2;
  return std::min(delay, policy.max_delay);
}

std::string LoginGuard::address_key(std::string_view address) {
  boost::system::error_code ec;
  auto parsed = asio::ip::make_address(std::string{address}, ec);
  if (ec) return std::string{address};
  if (parsed.is_v4()) return parsed.to_v4().to_string();
  auto v6 = parsed.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  // One site gets a /64 and picks its addresses in it at will: it is one source.
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

namespace {

std::string entry_key(const std::string& source, Credential credential) {
  return std::to_string(static_cast<int>(credential)) + " " + source;
}

}  // namespace

LoginGuard::LoginGuard(LoginGuardPolicy policy) : state_(std::make_shared<State>(policy)) {}

LoginGuard::Attempt::Attempt(std::shared_ptr<State> state, std::shared_ptr<Entry> entry,
                             utils::AsyncMutex::Guard turn)
    : state_(std::move(state)),
      entry_(std::move(entry)),
      turn_(std::move(turn)),
      took_turn_(bool(turn_)) {}

LoginGuard::Attempt::Attempt(Attempt&& other) noexcept
    : state_(std::move(other.state_)),
      entry_(std::move(other.entry_)),
      turn_(std::move(other.turn_)),
      took_turn_(other.took_turn_),
      checking_(std::exchange(other.checking_, false)) {}

LoginGuard::Attempt::~Attempt() {
  if (!entry_) return;  // moved from
  end_check();
  turn_.unlock();
  state_->leave(entry_, took_turn_);
}

void LoginGuard::Attempt::end_check() {
  if (!checking_) return;
  checking_ = false;
  std::lock_guard lock{state_->mutex};
  state_->return_check();
}

void LoginGuard::Attempt::succeeded() {
  {
    std::lock_guard lock{state_->mutex};
    entry_->failures = 0;
    entry_->not_before = {};
  }
  end_check();
}

void LoginGuard::Attempt::failed() {
  auto now = Clock::now();
  {
    std::lock_guard lock{state_->mutex};
    ++entry_->failures;
    entry_->last_failure = now;
    entry_->not_before = now + delay_after(state_->policy, entry_->failures);
  }
  end_check();
}

namespace {

using Guard = utils::AsyncMutex::Guard;
using Status = CheckWaiter::Status;

// Counts one attempt as waiting for as long as it lives, whichever way the wait ends.
class WaitingMark {
 public:
  WaitingMark(std::shared_ptr<LoginGuard::State> state, std::shared_ptr<LoginGuard::Entry> entry)
      : state_(std::move(state)), entry_(std::move(entry)) {}
  WaitingMark(const WaitingMark&) = delete;
  WaitingMark& operator=(const WaitingMark&) = delete;
  ~WaitingMark() {
    if (!entry_) return;
    std::lock_guard lock{state_->mutex};
    --entry_->waiting;
    --state_->waiting;
  }

 private:
  std::shared_ptr<LoginGuard::State> state_;
  std::shared_ptr<LoginGuard::Entry> entry_;
};

// The address's turn, then its delay; an empty guard when the wait was cancelled.
asio::awaitable<Guard> wait_for_turn(std::shared_ptr<LoginGuard::State> state,
                                     std::shared_ptr<LoginGuard::Entry> entry) {
  auto locking = entry->turn.lock();
  auto turn = co_await std::move(locking);
  if (!turn) co_return turn;
  LoginGuard::Clock::time_point until;
  {
    std::lock_guard lock{state->mutex};
    until = entry->not_before;
  }
  if (until > LoginGuard::Clock::now()) {
    asio::steady_timer timer{co_await asio::this_coro::executor};
    timer.expires_at(until);
    auto [ec] = co_await timer.async_wait(utils::use_tuple);
    if (ec) co_return Guard{};
  }
  co_return turn;
}

// Until the queued waiter got its place or was refused one; cancelled, it withdraws and
// answers `queued`.
asio::awaitable<Status> wait_for_check(std::shared_ptr<LoginGuard::State> state,
                                       std::shared_ptr<CheckWaiter> waiter) {
  while (true) {
    {
      std::lock_guard lock{state->mutex};
      if (waiter->status != Status::queued) co_return waiter->status;
    }
    if (co_await waiter->notify.wait()) continue;
    state->withdraw(waiter);
    co_return Status::queued;
  }
}

// The wait's result, or nothing when the client went (or the task was cancelled) first.
template <class T>
asio::awaitable<std::optional<T>> unless_gone(asio::awaitable<T> waiting,
                                              LoginGuard::ClientGone client_gone) {
  using namespace asio::experimental::awaitable_operators;
  if (!client_gone) {
    auto result = co_await std::move(waiting);
    co_return std::optional<T>{std::move(result)};
  }
  auto gone = client_gone();
  auto first = co_await (std::move(waiting) || std::move(gone));
  if (auto* result = std::get_if<T>(&first)) co_return std::optional<T>{std::move(*result)};
  co_return std::nullopt;
}

// A place among the checks for `waiter`, queued already: granted, refused, or `queued` when
// the wait ended without either (nothing is held then).
asio::awaitable<Status> place_in_checks(std::shared_ptr<LoginGuard::State> state,
                                        std::shared_ptr<CheckWaiter> waiter,
                                        LoginGuard::ClientGone client_gone) {
  auto waiting = wait_for_check(state, waiter);
  auto placing = unless_gone(std::move(waiting), std::move(client_gone));
  auto placed = co_await std::move(placing);
  if (placed && *placed != Status::queued) co_return *placed;
  state->withdraw(waiter);  // a place granted just as the client went goes back
  co_return Status::queued;
}

}  // namespace

asio::awaitable<LoginGuard::Admission> LoginGuard::begin(std::string address, Credential credential,
                                                         ClientGone client_gone) {
  auto state = state_;
  const auto& policy = state->policy;
  auto executor = co_await asio::this_coro::executor;
  auto source = address_key(address);
  auto key = entry_key(source, credential);
  // An attempt admitted at once that finds, once it has its place, that its address failed
  // meanwhile goes round again, through the turns.
  while (true) {
    std::shared_ptr<Entry> entry;
    auto waiter = std::make_shared<CheckWaiter>(executor, source);
    bool at_once = false;
    bool waits = false;
    Status placed = Status::queued;
    {
      auto now = Clock::now();
      std::lock_guard lock{state->mutex};
      auto it = state->entries.find(key);
      if (it != state->entries.end() && state->forgotten(*it->second, now)) {
        it->second->failures = 0;
        it->second->not_before = {};
      }
      if (it == state->entries.end()) {
        state->make_room(now);
        it = state->entries.emplace(key, std::make_shared<Entry>(key, source)).first;
      }
      entry = it->second;
      if (entry->failures == 0) {
        if (entry->checking >= policy.max_checking_per_address)
          co_return std::unexpected(Refusal::busy);
        placed = state->queue_check(waiter);
        if (placed == Status::refused) co_return std::unexpected(Refusal::busy);
        ++entry->checking;
        at_once = true;
      } else {
        waits = entry->users > 0 || entry->not_before > now;
        if (waits && (entry->waiting >= policy.max_waiting_per_address ||
                      state->waiting >= policy.max_waiting))
          co_return std::unexpected(Refusal::busy);
        ++entry->users;
        if (waits) {
          ++entry->waiting;
          ++state->waiting;
        }
      }
    }
    // Whatever happens below, the attempt leaves the entry: through the attempt once admitted.
    std::optional<Attempt> attempt;
    struct Leave {
      LoginGuard::State& state;
      std::shared_ptr<Entry>& entry;
      std::optional<Attempt>& attempt;
      bool took_turn;
      ~Leave() {
        if (!attempt) state.leave(entry, took_turn);
      }
    } leave{*state, entry, attempt, !at_once};

    Guard turn;
    if (!at_once) {
      std::optional<WaitingMark> mark;
      if (waits) mark.emplace(state, entry);
      auto waiting = wait_for_turn(state, entry);
      auto admitting = unless_gone(std::move(waiting), client_gone);
      auto got = co_await std::move(admitting);
      if (!got || !*got) co_return std::unexpected(Refusal::gone);
      turn = std::move(*got);
      std::lock_guard lock{state->mutex};
      placed = state->queue_check(waiter);
    }
    if (placed == Status::queued) {
      auto placing = place_in_checks(state, waiter, client_gone);
      placed = co_await std::move(placing);
    }
    if (placed == Status::refused) co_return std::unexpected(Refusal::busy);
    if (placed != Status::granted) co_return std::unexpected(Refusal::gone);

    if (at_once) {
      std::lock_guard lock{state->mutex};
      if (entry->failures != 0) {
        state->return_check();
        continue;  // leaves the entry on the way
      }
    }
    attempt.emplace(state, entry, std::move(turn));
    Admission admitted{std::move(*attempt)};
    co_return admitted;
  }
}

std::chrono::milliseconds LoginGuard::pending_delay(std::string_view address,
                                                    Credential credential) const {
  auto now = Clock::now();
  std::lock_guard lock{state_->mutex};
  auto it = state_->entries.find(entry_key(address_key(address), credential));
  if (it == state_->entries.end() || state_->forgotten(*it->second, now) ||
      it->second->not_before <= now)
    return std::chrono::milliseconds{0};
  return std::chrono::ceil<std::chrono::milliseconds>(it->second->not_before - now);
}

}  // namespace tessery::auth
