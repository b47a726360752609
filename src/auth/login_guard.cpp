#include "auth/login_guard.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace tessery::auth {

struct LoginGuard::Entry {
  explicit Entry(std::string k) : key(std::move(k)) {}
  const std::string key;
  utils::AsyncMutex turn;
  // The fields below are guarded by the state's mutex.
  unsigned failures = 0;
  Clock::time_point last_failure{};
  Clock::time_point not_before{};
  std::size_t users = 0;     // attempts waiting for or holding the turn
  std::size_t waiting = 0;   // those of them that had to wait
  std::size_t checking = 0;  // attempts checked at once, without a turn
};

struct LoginGuard::State {
  explicit State(LoginGuardPolicy p) : policy(p) {}

  const LoginGuardPolicy policy;
  mutable std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
  std::size_t waiting = 0;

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
};

std::chrono::milliseconds LoginGuard::delay_after(const LoginGuardPolicy& policy,
                                                  unsigned failures) {
  if (failures < policy.free_failures) return std::chrono::milliseconds{0};
  auto delay = policy.first_delay;
  for (unsigned i = policy.free_failures; i < failures && delay < policy.max_delay; ++i) delay *= 2;
  return std::min(delay, policy.max_delay);
}

LoginGuard::LoginGuard(LoginGuardPolicy policy) : state_(std::make_shared<State>(policy)) {}

LoginGuard::Attempt::Attempt(std::shared_ptr<State> state, std::shared_ptr<Entry> entry,
                             utils::AsyncMutex::Guard turn)
    : state_(std::move(state)),
      entry_(std::move(entry)),
      turn_(std::move(turn)),
      took_turn_(bool(turn_)) {}

LoginGuard::Attempt::~Attempt() {
  if (!entry_) return;  // moved from
  turn_.unlock();
  state_->leave(entry_, took_turn_);
}

void LoginGuard::Attempt::succeeded() {
  std::lock_guard lock{state_->mutex};
  entry_->failures = 0;
  entry_->not_before = {};
}

void LoginGuard::Attempt::failed() {
  auto now = Clock::now();
  std::lock_guard lock{state_->mutex};
  ++entry_->failures;
  entry_->last_failure = now;
  entry_->not_before = now + delay_after(state_->policy, entry_->failures);
}

namespace {

using Guard = utils::AsyncMutex::Guard;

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

asio::awaitable<Guard> wait_unless_gone(asio::awaitable<Guard> waiting,
                                        LoginGuard::ClientGone client_gone) {
  using namespace asio::experimental::awaitable_operators;
  if (!client_gone) {
    auto turn = co_await std::move(waiting);
    co_return turn;
  }
  auto gone = client_gone();
  auto first = co_await (std::move(waiting) || std::move(gone));
  if (auto* turn = std::get_if<Guard>(&first)) co_return std::move(*turn);
  co_return Guard{};
}

}  // namespace

asio::awaitable<LoginGuard::Admission> LoginGuard::begin(std::string address,
                                                         ClientGone client_gone) {
  auto state = state_;
  const auto& policy = state->policy;
  std::shared_ptr<Entry> entry;
  bool waits = false;
  {
    auto now = Clock::now();
    std::lock_guard lock{state->mutex};
    auto it = state->entries.find(address);
    if (it != state->entries.end() && state->forgotten(*it->second, now)) {
      it->second->failures = 0;
      it->second->not_before = {};
    }
    if (it == state->entries.end()) {
      state->make_room(now);
      auto fresh = std::make_shared<Entry>(address);
      it = state->entries.emplace(std::move(address), std::move(fresh)).first;
    }
    entry = it->second;
    if (entry->failures == 0) {
      if (entry->checking >= policy.max_checking_per_address)
        co_return std::unexpected(Refusal::busy);
      ++entry->checking;
      Admission at_once{std::in_place, state, entry, Guard{}};
      co_return at_once;
    }
    waits = entry->users > 0 || entry->not_before > now;
    if (waits &&
        (entry->waiting >= policy.max_waiting_per_address || state->waiting >= policy.max_waiting))
      co_return std::unexpected(Refusal::busy);
    ++entry->users;
    if (waits) {
      ++entry->waiting;
      ++state->waiting;
    }
  }
  // Whatever happens below, the attempt leaves the entry: through the attempt once admitted.
  std::optional<Attempt> attempt;
  struct Leave {
    LoginGuard::State& state;
    std::shared_ptr<Entry>& entry;
    std::optional<Attempt>& attempt;
    ~Leave() {
      if (!attempt) state.leave(entry, true);
    }
  } leave{*state, entry, attempt};
  Guard turn;
  {
    std::optional<WaitingMark> mark;
    if (waits) mark.emplace(state, entry);
    auto waiting = wait_for_turn(state, entry);
    auto admitting = wait_unless_gone(std::move(waiting), std::move(client_gone));
    turn = co_await std::move(admitting);
  }
  if (!turn) co_return std::unexpected(Refusal::gone);
  attempt.emplace(state, entry, std::move(turn));
  Admission admitted{std::move(*attempt)};
  co_return admitted;
}

std::chrono::milliseconds LoginGuard::pending_delay(std::string_view address) const {
  auto now = Clock::now();
  std::lock_guard lock{state_->mutex};
  auto it = state_->entries.find(std::string{address});
  if (it == state_->entries.end() || state_->forgotten(*it->second, now) ||
      it->second->not_before <= now)
    return std::chrono::milliseconds{0};
  return std::chrono::ceil<std::chrono::milliseconds>(it->second->not_before - now);
}

}  // namespace tessery::auth
