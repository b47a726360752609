#include "auth/login_guard.hpp"

#include "utils/connection_bound.hpp"
#include "utils/log.hpp"
#include "utils/notify.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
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
  // For a /64: the keys of its /56 and /48 (with the secret), which count its failing.
  std::string key56;
  std::string key48;
  bool shared = false;  // the entry of sources the full table has no room for
  utils::AsyncMutex turn;
  // The fields below are guarded by the state's mutex.
  bool counted = false;  // its failing is counted in its prefixes
  unsigned failures = 0;
  Clock::time_point last_failure{};
  Clock::time_point not_before{};
  std::size_t users = 0;     // attempts waiting for or holding the turn
  std::size_t waiting = 0;   // those of them that had to wait
  std::size_t checking = 0;  // attempts admitted at once, without a turn
  // Those of them that wait for another one's check to end (see `begin`), and their wake-ups.
  std::size_t beside = 0;
  std::vector<std::weak_ptr<utils::Waiter>> beside_waiters;
};

namespace {

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::auth::login_guard");
  return *logger;
}

// A proof's record: its failures since its last success, and its attempts being checked.
struct ProofRecord {
  std::size_t failures = 0;
  std::size_t checking = 0;
  LoginGuard::Clock::time_point used{};
};

enum class Outcome { succeeded, failed, unreported };

// The classes of attempts waiting for a check, best first.
enum Class : std::size_t { vouched_class, clean_class, failed_class, class_count };

// One admitted attempt waiting for a place among the checks.
struct CheckWaiter {
  CheckWaiter(asio::any_io_executor executor, std::string s, Class c)
      : notify(std::move(executor)), source(std::move(s)), cls(c) {}
  enum class Status { queued, granted, refused };
  utils::Notify notify;
  const std::string source;
  const Class cls;
  Status status = Status::queued;  // guarded by the state's mutex
  std::string queue_key() const { return std::to_string(cls) + " " + source; }
};

// An IPv6 prefix's record for one secret: how many of its /64s failed.
struct Prefix {
  std::size_t failing = 0;
  LoginGuard::Clock::time_point last{};
  bool aggregated = false;
};

// The address as counted, and for an IPv6 /64 the prefixes it may grow into.
struct Place {
  std::string base;
  std::string p56;
  std::string p48;
};

constexpr std::size_t kCredentials = 3;

std::string_view secret_name(Credential credential) {
  switch (credential) {
    case Credential::user:
      return "the user's password";
    case Credential::rtsp:
      return "the RTSP password";
    case Credential::rustdesk:
      return "the RustDesk password";
  }
  return "a password";
}

std::string entry_key(const std::string& source, Credential credential) {
  return std::to_string(static_cast<int>(credential)) + " " + source;
}

std::string prefix_text(asio::ip::address_v6::bytes_type bytes, int bits) {
  std::fill(bytes.begin() + bits / 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(bits);
}

Place place_of(std::string_view address) {
  Place place{LoginGuard::address_key(address), {}, {}};
  boost::system::error_code ec;
  auto parsed = asio::ip::make_address(std::string{address}, ec);
  if (ec || !parsed.is_v6() || parsed.to_v6().is_v4_mapped()) return place;
  auto bytes = parsed.to_v6().to_bytes();
  place.p56 = prefix_text(bytes, 56);
  place.p48 = prefix_text(bytes, 48);
  return place;
}

// The waiters of one source, first come first.
struct Source {
  std::string key;
  std::deque<std::shared_ptr<CheckWaiter>> waiters;
};

std::size_t index(Credential credential) {
  return std::min(static_cast<std::size_t>(credential), kCredentials - 1);
}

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
  std::unordered_map<std::string, Prefix> prefixes;
  // Per secret: the last success of each source, so one secret's successes never push out
  // another's sources.
  std::array<std::unordered_map<std::string, Clock::time_point>, kCredentials> known;
  // The proofs that failed or are being checked, by proof and secret. A proof with neither has
  // no record.
  std::unordered_map<std::string, ProofRecord> proofs;
  std::size_t waiting = 0;
  // The checks: free places, and per class the sources waiting for one in the order of their
  // turns.
  std::size_t free_checks;
  std::size_t queued_checks = 0;
  std::array<std::list<Source>, class_count> turns;
  std::unordered_map<std::string, std::list<Source>::iterator> sources;
  // Per secret: when its bound lets the next check through (a virtual schedule: a burst fits
  // before it, one more each interval).
  std::array<Clock::time_point, kCredentials> next_check{};
  // Per secret: failures and refusals since the last report, and when that was.
  std::array<std::size_t, kCredentials> failed_since{};
  std::array<std::size_t, kCredentials> refused_since{};
  std::array<std::optional<Clock::time_point>, kCredentials> reported{};

  bool forgotten(const Entry& entry, Clock::time_point now) const {
    return entry.users == 0 && entry.checking == 0 &&
           (entry.failures == 0 || now - entry.last_failure >= policy.forget_after);
  }

  bool is_known(Credential credential, const std::string& key, Clock::time_point now) const {
    const auto& sources = known[index(credential)];
    auto it = sources.find(key);
    return it != sources.end() && now - it->second < policy.known_for;
  }

  void remember_success(Credential credential, const std::string& key, Clock::time_point now) {
    auto& sources = known[index(credential)];
    sources[key] = now;
    if (sources.size() <= policy.max_known_sources) return;
    auto oldest =
        std::min_element(sources.begin(), sources.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    sources.erase(oldest);
  }

  // Takes a place in the record of the proof `key` when it vouches for one more attempt: while
  // its failures and its attempts being checked are fewer than it may fail. A full table gives
  // up the record used longest ago that nobody is checking; with none, the proof vouches not.
  // Called with the mutex held.
  bool take_proof(const std::string& key, Clock::time_point now) {
    auto it = proofs.find(key);
    if (it == proofs.end()) {
      if (proofs.size() >= policy.max_proofs) {
        auto oldest = proofs.end();
        for (auto i = proofs.begin(); i != proofs.end(); ++i)
          if (i->second.checking == 0 &&
              (oldest == proofs.end() || i->second.used < oldest->second.used))
            oldest = i;
        if (oldest == proofs.end()) return false;
        proofs.erase(oldest);
      }
      it = proofs.emplace(key, ProofRecord{}).first;
    }
    auto& record = it->second;
    if (record.failures + record.checking >= policy.proof_failures) return false;
    ++record.checking;
    record.used = now;
    return true;
  }

  // How a proof's attempt ended: `held` when it took a place in the record. A success clears
  // the proof's failures, whether it vouched or not. Called with the mutex held.
  void end_proof(const std::string& key, bool held, Outcome outcome) {
    auto it = proofs.find(key);
    if (it == proofs.end()) return;
    auto& record = it->second;
    if (held) --record.checking;
    if (outcome == Outcome::succeeded) record.failures = 0;
    if (outcome == Outcome::failed && held) ++record.failures;
    if (record.failures == 0 && record.checking == 0) proofs.erase(it);
  }

  const Prefix* aggregated(const std::string& key, Clock::time_point now) const {
    auto it = prefixes.find(key);
    if (it == prefixes.end() || !it->second.aggregated ||
        now - it->second.last >= policy.forget_after)
      return nullptr;
    return &it->second;
  }

  // The source an attempt counts as: a vouched one always as its own address; otherwise the
  // widest prefix of it that has grown into one source.
  std::string source_of(const Place& place, Credential credential, bool vouched,
                        Clock::time_point now) const {
    if (vouched || place.p48.empty()) return place.base;
    if (aggregated(entry_key(place.p48, credential), now)) return place.p48;
    if (aggregated(entry_key(place.p56, credential), now)) return place.p56;
    return place.base;
  }

  // Counts one more failing /64 in a prefix; true when it now counts as one source.
  void count_failing(const std::string& key, std::size_t threshold, Clock::time_point now) {
    auto it = prefixes.find(key);
    if (it == prefixes.end()) {
      if (prefixes.size() >= policy.max_addresses)
        std::erase_if(prefixes,
                      [&](const auto& p) { return now - p.second.last >= policy.forget_after; });
      // Still full: the secret's bound holds the crowd without this record.
      if (prefixes.size() >= policy.max_addresses) return;
      it = prefixes.emplace(key, Prefix{}).first;
    } else if (now - it->second.last >= policy.forget_after) {
      it->second = Prefix{};
    }
    ++it->second.failing;
    it->second.last = now;
    if (it->second.failing >= threshold) it->second.aggregated = true;
  }

  // Room for a new entry: those forgotten go; entries with recent failures stay, or their
  // sources would guess freely again. Called with the mutex held.
  bool make_room(Clock::time_point now, std::size_t limit) {
    if (entries.size() < limit) return true;
    std::erase_if(entries, [&](const auto& item) { return forgotten(*item.second, now); });
    return entries.size() < limit;
  }

  // The entry of `source` for `credential`, made when missing. Called with the mutex held.
  std::shared_ptr<Entry> entry_for(const Place& place, const std::string& source,
                                   Credential credential, bool vouched, Clock::time_point now) {
    auto key = entry_key(source, credential);
    auto it = entries.find(key);
    if (it != entries.end() && forgotten(*it->second, now)) {
      it->second->failures = 0;
      it->second->not_before = {};
      it->second->counted = false;
    }
    if (it != entries.end()) return it->second;
    // A vouched source finds room beyond the others' share.
    auto limit = policy.max_addresses + (vouched ? policy.max_known_sources : 0);
    if (!make_room(now, limit)) {
      auto shared_key = entry_key("*", credential);
      auto& shared = entries[shared_key];
      if (!shared) {
        shared = std::make_shared<Entry>(shared_key, "*");
        shared->shared = true;
      }
      return shared;
    }
    auto entry = std::make_shared<Entry>(key, source);
    if (source == place.base && !place.p56.empty()) {
      entry->key56 = entry_key(place.p56, credential);
      entry->key48 = entry_key(place.p48, credential);
    } else if (auto* prefix = aggregated(key, now)) {
      // A prefix that grew into one source starts with the failures of its /64s.
      entry->failures = static_cast<unsigned>(std::min<std::size_t>(prefix->failing, 1000));
      entry->last_failure = now;
      entry->not_before = now + delay_after(policy, entry->failures);
    }
    entries.emplace(key, entry);
    return entry;
  }

  void leave(const std::shared_ptr<Entry>& entry, bool took_turn) {
    std::lock_guard lock{mutex};
    --(took_turn ? entry->users : entry->checking);
    utils::wake_all(entry->beside_waiters);
    if (entry->users != 0 || entry->checking != 0 || entry->failures != 0) return;
    auto it = entries.find(entry->key);
    if (it != entries.end() && it->second == entry) entries.erase(it);
  }

  // A share of `credential`'s checks: when it may start, or none when that is too far off. Only
  // a share taken moves the schedule on, so it never runs further ahead than the longest wait.
  std::optional<Clock::time_point> reserve(Credential credential, Clock::time_point now) {
    auto& next = next_check[index(credential)];
    auto burst = static_cast<long>(std::max<std::size_t>(policy.secret_burst, 1));
    auto start = std::max(now, next - policy.secret_interval * (burst - 1));
    if (start - now > policy.max_secret_wait) return std::nullopt;
    next = std::max(next, now) + policy.secret_interval;
    return start;
  }

  void give_back(Credential credential, Clock::time_point now) {
    auto& next = next_check[index(credential)];
    next = std::max(next - policy.secret_interval, now);
  }

  // Counts a failure or a refusal; the text to log when a report is due (at most one per
  // interval per secret, with the counts since the last one). Called with the mutex held.
  std::optional<std::string> note(Credential credential, bool failed, Clock::time_point now) {
    auto i = index(credential);
    ++(failed ? failed_since[i] : refused_since[i]);
    constexpr auto kReportEvery = std::chrono::seconds(10);
    if (reported[i] && now - *reported[i] < kReportEvery) return std::nullopt;
    auto text = fmt::format("Login guard: {} wrong {} checked, {} refused unchecked, for {}",
                            failed_since[i], failed_since[i] == 1 ? "guess" : "guesses",
                            refused_since[i], secret_name(credential));
    if (reported[i])
      text +=
          fmt::format(" in the last {} s",
                      std::chrono::duration_cast<std::chrono::seconds>(now - *reported[i]).count());
    reported[i] = now;
    failed_since[i] = refused_since[i] = 0;
    return text;
  }

  bool no_turns() const {
    return std::all_of(turns.begin(), turns.end(), [](const auto& t) { return t.empty(); });
  }

  // Hands free places to the waiting sources: the best class first, one each in turn within a
  // class. Called with the mutex held.
  void grant_checks() {
    for (auto& queue : turns) {
      while (free_checks > 0 && !queue.empty()) {
        auto& source = queue.front();
        auto waiter = std::move(source.waiters.front());
        source.waiters.pop_front();
        --queued_checks;
        --free_checks;
        waiter->status = CheckWaiter::Status::granted;
        waiter->notify.notify();
        if (source.waiters.empty()) {
          sources.erase(source.key);
          queue.pop_front();
        } else {
          queue.splice(queue.end(), queue, queue.begin());
        }
      }
    }
  }

  void return_check() {
    ++free_checks;
    grant_checks();
  }

  // The source of class `cls` with the most waiting, or none.
  std::list<Source>::iterator busiest(std::size_t cls) {
    auto& queue = turns[cls];
    return std::max_element(queue.begin(), queue.end(), [](const auto& a, const auto& b) {
      return a.waiters.size() < b.waiters.size();
    });
  }

  // A place at once, a place in the queue, or a refusal. When the queue is full, a newcomer
  // takes the last place of the busiest source of the worst class worse than its own; within
  // its own class, the source with the most waiting gives its last one up to a source with at
  // least two fewer: a burst from some addresses cannot keep another one out. Called with the
  // mutex held.
  CheckWaiter::Status queue_check(const std::shared_ptr<CheckWaiter>& waiter) {
    if (free_checks > 0 && no_turns()) {
      --free_checks;
      return waiter->status = CheckWaiter::Status::granted;
    }
    auto queue_key = waiter->queue_key();
    auto mine = sources.find(queue_key);
    std::size_t queued_here = mine == sources.end() ? 0 : mine->second->waiters.size();
    if (queued_checks >= policy.max_queued_checks) {
      std::optional<std::pair<std::size_t, std::list<Source>::iterator>> victim;
      for (std::size_t cls = class_count - 1; cls > waiter->cls && !victim; --cls)
        if (!turns[cls].empty()) victim.emplace(cls, busiest(cls));
      if (!victim) {
        auto most = busiest(waiter->cls);
        if (most == turns[waiter->cls].end() || most->waiters.size() < queued_here + 2)
          return waiter->status = CheckWaiter::Status::refused;
        victim.emplace(waiter->cls, most);
      }
      auto [cls, source] = *victim;
      auto evicted = std::move(source->waiters.back());
      source->waiters.pop_back();
      --queued_checks;
      evicted->status = CheckWaiter::Status::refused;
      evicted->notify.notify();
      if (source->waiters.empty()) {
        sources.erase(source->key);
        turns[cls].erase(source);
        mine = sources.find(queue_key);
      }
    }
    if (mine == sources.end()) {
      auto& queue = turns[waiter->cls];
      queue.push_back(Source{queue_key, {}});
      mine = sources.emplace(queue_key, std::prev(queue.end())).first;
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
    auto it = sources.find(waiter->queue_key());
    if (it == sources.end()) return;
    auto& waiters = it->second->waiters;
    std::erase(waiters, waiter);
    --queued_checks;
    if (waiters.empty()) {
      turns[waiter->cls].erase(it->second);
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
  auto source = utils::source_address(parsed);
  return source.is_v6() ? source.to_string() + "/64" : source.to_string();
}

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
      checking_(std::exchange(other.checking_, false)),
      metered_(std::exchange(other.metered_, false)),
      credential_(other.credential_),
      known_key_(std::move(other.known_key_)),
      proof_key_(std::move(other.proof_key_)),
      proof_held_(std::exchange(other.proof_held_, false)) {}

LoginGuard::Attempt::~Attempt() {
  if (!entry_) return;  // moved from
  if (metered_ || proof_held_) {
    // No report: a failure of the server, which used up no guess.
    std::lock_guard lock{state_->mutex};
    if (metered_) state_->give_back(credential_, Clock::now());
    if (proof_held_) state_->end_proof(proof_key_, true, Outcome::unreported);
  }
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
    auto now = Clock::now();
    std::lock_guard lock{state_->mutex};
    // The shared entry of a full table is cleared by nobody's success: it is everybody's.
    if (!entry_->shared) {
      entry_->failures = 0;
      entry_->not_before = {};
      entry_->counted = false;
      state_->remember_success(credential_, known_key_, now);
    }
    if (std::exchange(metered_, false)) {
      state_->give_back(credential_, now);
      utils::wake_all(entry_->beside_waiters);  // the share it gave back may be theirs
    }
    if (!proof_key_.empty())
      state_->end_proof(proof_key_, std::exchange(proof_held_, false), Outcome::succeeded);
  }
  end_check();
}

void LoginGuard::Attempt::failed() {
  auto now = Clock::now();
  std::optional<std::string> report;
  {
    std::lock_guard lock{state_->mutex};
    metered_ = false;
    if (std::exchange(proof_held_, false)) state_->end_proof(proof_key_, true, Outcome::failed);
    ++entry_->failures;
    entry_->last_failure = now;
    entry_->not_before = now + delay_after(state_->policy, entry_->failures);
    if (!entry_->key56.empty() && !std::exchange(entry_->counted, true)) {
      state_->count_failing(entry_->key56, state_->policy.failing_64s_per_56, now);
      state_->count_failing(entry_->key48, state_->policy.failing_64s_per_48, now);
    }
    // A prefix that fails as one source stays one while it does.
    if (auto it = state_->prefixes.find(entry_->key); it != state_->prefixes.end())
      it->second.last = now;
    report = state_->note(credential_, true, now);
  }
  if (report) log().warn("{}", *report);
  end_check();
}

LoginGuard::Census LoginGuard::census() const {
  std::lock_guard lock{state_->mutex};
  std::size_t known = 0;
  for (const auto& sources : state_->known) known += sources.size();
  return {state_->entries.size(), state_->prefixes.size(), known, state_->proofs.size()};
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

namespace {

// Counts one attempt as waiting in all for its secret's turn, for as long as it lives.
class SecretWaitMark {
 public:
  explicit SecretWaitMark(LoginGuard::State& state) : state_(&state) {}
  SecretWaitMark(const SecretWaitMark&) = delete;
  SecretWaitMark& operator=(const SecretWaitMark&) = delete;
  ~SecretWaitMark();

 private:
  LoginGuard::State* state_;
};

// A share of the secret's checks, given back unless kept by the attempt.
class Share {
 public:
  Share(std::shared_ptr<LoginGuard::State> state, Credential credential, bool held)
      : state_(std::move(state)), credential_(credential), held_(held) {}
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  ~Share();
  bool keep() { return std::exchange(held_, false); }

 private:
  std::shared_ptr<LoginGuard::State> state_;
  Credential credential_;
  bool held_;
};

// Counts one attempt as waiting beside its source's checks, for as long as it lives. Made with
// the mutex held.
class BesideMark {
 public:
  BesideMark(LoginGuard::State& state, LoginGuard::Entry& entry);
  BesideMark(const BesideMark&) = delete;
  BesideMark& operator=(const BesideMark&) = delete;
  ~BesideMark();

 private:
  LoginGuard::State& state_;
  LoginGuard::Entry& entry_;
};

// A place in a proof's record, given back unless handed to the attempt.
struct ProofHold {
  ProofHold(std::shared_ptr<LoginGuard::State> state, std::string key)
      : state_(std::move(state)), key_(std::move(key)) {}
  ProofHold(const ProofHold&) = delete;
  ProofHold& operator=(const ProofHold&) = delete;
  ~ProofHold();

  bool held = false;

 private:
  std::shared_ptr<LoginGuard::State> state_;
  std::string key_;
};

asio::awaitable<bool> sleep_until(LoginGuard::Clock::time_point until) {
  asio::steady_timer timer{co_await asio::this_coro::executor};
  timer.expires_at(until);
  auto [ec] = co_await timer.async_wait(utils::use_tuple);
  co_return !ec;
}

}  // namespace

SecretWaitMark::~SecretWaitMark() {
  std::lock_guard lock{state_->mutex};
  --state_->waiting;
}

BesideMark::BesideMark(LoginGuard::State& state, LoginGuard::Entry& entry)
    : state_(state), entry_(entry) {
  ++entry_.beside;
  ++state_.waiting;
}

BesideMark::~BesideMark() {
  std::lock_guard lock{state_.mutex};
  --entry_.beside;
  --state_.waiting;
}

ProofHold::~ProofHold() {
  if (!held) return;
  std::lock_guard lock{state_->mutex};
  state_->end_proof(key_, true, Outcome::unreported);
}

Share::~Share() {
  if (!held_) return;
  std::lock_guard lock{state_->mutex};
  state_->give_back(credential_, LoginGuard::Clock::now());
}

asio::awaitable<LoginGuard::Admission> LoginGuard::begin(std::string address, Credential credential,
                                                         ClientGone client_gone,
                                                         std::string proof) {
  auto state = state_;
  const auto& policy = state->policy;
  auto executor = co_await asio::this_coro::executor;
  auto place = place_of(address);
  auto known_key = entry_key(place.base, credential);
  auto proof_key = proof.empty() ? std::string{} : entry_key(proof, credential);
  ProofHold proof_hold{state, proof_key};
  // Logs a refusal's report outside the mutex.
  auto refuse = [&](std::optional<std::string> report) {
    if (report) log().warn("{}", *report);
    return std::unexpected(Refusal::busy);
  };
  // An attempt admitted at once that finds, once it has its place, that its address failed
  // meanwhile goes round again, through the turns.
  while (true) {
    std::shared_ptr<Entry> entry;
    bool trusted = false;
    bool at_once = false;
    bool waits = false;
    std::optional<std::string> report;
    bool refused = false;
    {
      auto now = Clock::now();
      std::lock_guard lock{state->mutex};
      if (!proof_key.empty() && !proof_hold.held)
        proof_hold.held = state->take_proof(proof_key, now);
      trusted = proof_hold.held || state->is_known(credential, known_key, now);
      auto source = state->source_of(place, credential, trusted, now);
      entry = state->entry_for(place, source, credential, trusted, now);
      if (proof_hold.held ||
          (entry->failures == 0 && entry->checking < policy.max_checking_per_address)) {
        ++entry->checking;
        at_once = true;
      } else if (entry->failures == 0) {
        refused = true;
      } else {
        waits = entry->users > 0 || entry->not_before > now;
        // A vouched attempt is bounded by its address's waiting only, so a crowd's waits
        // cannot keep it out.
        refused = waits && (entry->waiting >= policy.max_waiting_per_address ||
                            (!trusted && state->waiting >= policy.max_waiting));
        if (!refused) {
          ++entry->users;
          if (waits) {
            ++entry->waiting;
            ++state->waiting;
          }
        }
      }
      if (refused) report = state->note(credential, false, now);
    }
    if (refused) co_return refuse(std::move(report));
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
    }

    // The class, and the secret's share, as the address stands now that it is its turn. Every
    // attempt not vouched for takes its own share here, however many of its source's come at
    // once: the bound holds for all.
    Class cls = failed_class;
    std::optional<LoginGuard::Clock::time_point> start;
    bool metered = !trusted && policy.secret_burst != 0;
    std::optional<SecretWaitMark> secret_wait;
    while (true) {
      auto now = Clock::now();
      std::unique_lock lock{state->mutex};
      cls = trusted ? vouched_class : entry->failures == 0 ? clean_class : failed_class;
      if (metered) {
        start = state->reserve(credential, now);
        // Attempts of its source are being checked beside it (a client that sends its password
        // on several connections at once): it waits for one of them to end, which gives its
        // share back when it succeeded, rather than be refused.
        if (!start && at_once && entry->checking > entry->beside + 1 &&
            state->waiting < policy.max_waiting) {
          auto waiter = std::make_shared<utils::Waiter>(executor);
          entry->beside_waiters.push_back(waiter);
          BesideMark mark{*state, *entry};
          lock.unlock();
          auto waking = waiter->notify.wait();
          auto waiting_beside = unless_gone(std::move(waking), client_gone);
          auto woken = co_await std::move(waiting_beside);
          if (!woken || !*woken) co_return std::unexpected(Refusal::gone);
          continue;
        }
        refused = !start;
        if (start && *start > now) {
          refused = state->waiting >= policy.max_waiting;
          if (refused) {
            state->give_back(credential, now);
          } else {
            ++state->waiting;
            secret_wait.emplace(*state);
          }
        }
      }
      if (refused) report = state->note(credential, false, now);
      break;
    }
    if (refused) co_return refuse(std::move(report));
    Share share{state, credential, metered};
    if (secret_wait) {
      auto sleeping = sleep_until(*start);
      auto slept = unless_gone(std::move(sleeping), client_gone);
      auto done = co_await std::move(slept);
      if (!done || !*done) co_return std::unexpected(Refusal::gone);
      secret_wait.reset();
    }

    auto waiter = std::make_shared<CheckWaiter>(executor, entry->source, cls);
    Status placed = Status::queued;
    {
      std::lock_guard lock{state->mutex};
      placed = state->queue_check(waiter);
    }
    if (placed == Status::queued) {
      auto placing = place_in_checks(state, waiter, client_gone);
      placed = co_await std::move(placing);
    }
    if (placed == Status::refused) {
      {
        std::lock_guard lock{state->mutex};
        report = state->note(credential, false, Clock::now());
      }
      co_return refuse(std::move(report));
    }
    if (placed != Status::granted) co_return std::unexpected(Refusal::gone);

    if (at_once && !proof_hold.held) {
      std::lock_guard lock{state->mutex};
      if (entry->failures != 0) {
        state->return_check();
        continue;  // leaves the entry, and gives the share back, on the way
      }
    }
    attempt.emplace(state, entry, std::move(turn));
    attempt->metered_ = share.keep();
    attempt->credential_ = credential;
    attempt->known_key_ = known_key;
    attempt->proof_key_ = std::move(proof_key);
    attempt->proof_held_ = std::exchange(proof_hold.held, false);
    Admission admitted{std::move(*attempt)};
    co_return admitted;
  }
}

bool LoginGuard::known(std::string_view address, Credential credential) const {
  auto now = Clock::now();
  std::lock_guard lock{state_->mutex};
  return state_->is_known(credential, entry_key(place_of(address).base, credential), now);
}

std::chrono::milliseconds LoginGuard::pending_delay(std::string_view address,
                                                    Credential credential) const {
  auto now = Clock::now();
  std::lock_guard lock{state_->mutex};
  auto place = place_of(address);
  bool vouched = state_->is_known(credential, entry_key(place.base, credential), now);
  auto key = entry_key(state_->source_of(place, credential, vouched, now), credential);
  auto it = state_->entries.find(key);
  // Past the table's room a new source counts in the shared entry (see `entry_for`).
  if (it == state_->entries.end() && state_->entries.size() >= state_->policy.max_addresses)
    it = state_->entries.find(entry_key("*", credential));
  if (it == state_->entries.end()) {
    // A prefix grown into one source whose entry is yet to be made starts with its failures.
    auto* prefix = state_->aggregated(key, now);
    if (!prefix) return std::chrono::milliseconds{0};
    return delay_after(state_->policy,
                       static_cast<unsigned>(std::min<std::size_t>(prefix->failing, 1000)));
  }
  if (state_->forgotten(*it->second, now) || it->second->not_before <= now)
    return std::chrono::milliseconds{0};
  return std::chrono::ceil<std::chrono::milliseconds>(it->second->not_before - now);
}

}  // namespace tessery::auth
