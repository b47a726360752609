#include "rustdesk/mediator.hpp"

#include "utils/cloexec.hpp"
#include "utils/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <climits>

namespace tessery::rustdesk {
namespace {

using boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Failed runs in a row from which a server that stays away is a warning, repeated this seldom.
constexpr unsigned kLoudFailures = 4;
constexpr auto kFailureReminder = std::chrono::minutes(15);

utils::Logger& log() {
  static auto logger = utils::get_logger("tessery::rustdesk::rendezvous");
  return *logger;
}

std::string optional_endpoint_text(const std::optional<Endpoint>& e) {
  return e ? endpoint_text(*e) : std::string("None");
}

AppError io_error(const boost::system::error_code& ec) { return AppError::io(std::error_code(ec)); }

}  // namespace

/// Per run: what the tick and the answers share.
struct RendezvousMediator::RunState {
  std::optional<Clock::time_point> last_register_sent;
  std::optional<Clock::time_point> last_register_resp;
  std::uint32_t reg_timeout_ms = 3000;
  std::int32_t fails = 0;
};

std::string RendezvousStatus::text() const {
  switch (kind) {
    case Kind::disconnected:
      return "disconnected";
    case Kind::connecting:
      return "connecting";
    case Kind::connected:
      return "connected";
    case Kind::registered:
      return "registered";
    case Kind::error:
      return "error: " + message;
  }
  return {};
}

std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  auto host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

RendezvousMediator::RendezvousMediator(config::RustDeskConfig config, utils::BlockingPool& blocking,
                                       LocalAddressSources local_sources, MediatorTiming timing)
    : blocking_(blocking),
      local_sources_(std::move(local_sources)),
      timing_(timing),
      config_(std::move(config)) {
  std::optional<Uuid> parsed;
  if (config_.uuid) parsed = parse_uuid(*config_.uuid);
  if (parsed) {
    uuid_ = *parsed;
  } else {
    uuid_ = random_uuid_v4();
    uuid_generated_ = true;
    config_.uuid = format_uuid(uuid_);
  }
}

BoxKeyPair RendezvousMediator::read_keypair() {
  std::lock_guard lock{mutex_};
  if (!box_) {
    auto stored = stored_box_keypair(config_);
    box_ = stored ? *stored : BoxKeyPair::generate();
  }
  return *box_;
}

SigningKeyPair RendezvousMediator::load_or_generate_signing_keypair() {
  std::lock_guard lock{mutex_};
  if (signing_) return *signing_;
  auto stored = stored_signing_keypair(config_);
  if (stored) {
    log().debug("Loaded signing keypair from config");
    signing_ = *stored;
    return *signing_;
  }
  if (stored.error() == StoredKey::invalid)
    log().warn("Failed to decode signing keypair from config, generating new one");
  signing_ = SigningKeyPair::generate();
  log().debug("Generated new signing keypair");
  return *signing_;
}

void RendezvousMediator::bump_serial() {
  std::lock_guard lock{mutex_};
  ++serial_;
  log().debug("Serial incremented to {}", serial_);
}

void RendezvousMediator::set_local_port(std::uint16_t port) {
  {
    std::lock_guard lock{mutex_};
    if (port == local_port_) return;
    local_port_ = port;
  }
  bump_serial();
}

void RendezvousMediator::set_punch_hole_callback(std::function<void(PunchHoleArgs)> callback) {
  std::lock_guard lock{mutex_};
  on_punch_hole_ = std::move(callback);
}
void RendezvousMediator::set_relay_callback(std::function<void(RelayArgs)> callback) {
  std::lock_guard lock{mutex_};
  on_relay_ = std::move(callback);
}
void RendezvousMediator::set_intranet_callback(std::function<void(IntranetArgs)> callback) {
  std::lock_guard lock{mutex_};
  on_intranet_ = std::move(callback);
}

RendezvousStatus RendezvousMediator::status() const {
  std::lock_guard lock{mutex_};
  return status_;
}
config::RustDeskConfig RendezvousMediator::config() const {
  std::lock_guard lock{mutex_};
  return config_;
}
std::int32_t RendezvousMediator::serial() const {
  std::lock_guard lock{mutex_};
  return serial_;
}
std::int32_t RendezvousMediator::keep_alive_ms() const {
  std::lock_guard lock{mutex_};
  return keep_alive_ms_;
}

void RendezvousMediator::set_status(RendezvousStatus::Kind kind, std::string message) {
  std::lock_guard lock{mutex_};
  status_ = {kind, std::move(message)};
}

utils::LogLevel RendezvousMediator::failure_level() {
  if (failed_runs_ < kLoudFailures) return utils::LogLevel::err;
  // A server that stays away says nothing new every few seconds: a warning now and then.
  auto now = Clock::now();
  if (failures_reported_ && now - *failures_reported_ < kFailureReminder)
    return utils::LogLevel::debug;
  failures_reported_ = now;
  return utils::LogLevel::warn;
}

void RendezvousMediator::stop() {
  log().info("Stopping rendezvous mediator");
  stop_.send_replace(true);
  set_status(RendezvousStatus::Kind::disconnected);
}

asio::awaitable<void> RendezvousMediator::run() {
  using namespace asio::experimental::awaitable_operators;
  auto stop = stop_.subscribe();
  while (!stop.borrow()) {
    auto result = co_await start_once();
    if (result) {
      log().info("Rendezvous mediator stopped normally");
      co_return;
    }
    auto text =
        result.error().io_error() ? result.error().io_error()->message() : result.error().text();
    ++failed_runs_;
    auto level = failure_level();
    if (failed_runs_ < kLoudFailures)
      log().log(level, "Rendezvous mediator error: {}", text);
    else
      log().log(level, "Rendezvous mediator error: {} ({} failures in a row, retrying every {} s)",
                text, failed_runs_,
                std::chrono::duration_cast<std::chrono::seconds>(timing_.retry).count());
    set_status(RendezvousStatus::Kind::error, text);
    asio::steady_timer pause(co_await asio::this_coro::executor, timing_.retry);
    auto woke = co_await (pause.async_wait(utils::use_tuple) || stop.changed());
    if (stop.borrow() || (woke.index() == 1 && !std::get<1>(woke))) break;
    set_status(RendezvousStatus::Kind::connecting);
  }
}

asio::awaitable<Result<void>> RendezvousMediator::send(udp::socket& socket,
                                                       const RendezvousMessage& message) {
  auto bytes = encode_message(message);
  if (!bytes)
    co_return fail(AppError::internal(fmt::format("Failed to encode: {}", bytes.error())));
  auto [ec, n] = co_await socket.async_send(asio::buffer(*bytes), utils::use_tuple);
  if (ec) co_return fail(io_error(ec));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> RendezvousMediator::register_pk(udp::socket& socket) {
  auto signing = load_or_generate_signing_keypair();
  std::string id;
  Uuid uuid;
  {
    std::lock_guard lock{mutex_};
    id = config_.device_id;
    uuid = uuid_;
  }
  log().debug("Sending RegisterPk: id={}", id);
  auto message = build_register_pk(id, uuid, signing.public_key);
  auto sent = co_await send(socket, message);
  co_return sent;
}

asio::awaitable<Result<void>> RendezvousMediator::start_once() {
  using namespace asio::experimental::awaitable_operators;
  auto config = this->config();
  log().debug("RendezvousMediator.start(): enabled={}, server='{}'", config.enabled,
              config.rendezvous_server);
  if (!config.enabled || config.rendezvous_server.empty()) {
    log().info("Rendezvous mediator not starting: enabled={}, server='{}'", config.enabled,
               config.rendezvous_server);
    co_return Result<void>{};
  }
  set_status(RendezvousStatus::Kind::connecting);
  auto server = with_default_rendezvous_port(config.rendezvous_server);
  // While the server stays away, each retry's lines would only repeat the last ones.
  const auto info =
      failed_runs_ + 1 < kLoudFailures ? utils::LogLevel::info : utils::LogLevel::debug;
  log().log(info, "Starting rendezvous mediator for {} to {}", config.device_id, server);
  auto executor = co_await asio::this_coro::executor;
  auto parts = split_host_port(server);
  if (!parts) co_return fail(AppError::internal("could not resolve to any address"));
  udp::resolver resolver(executor);
  auto [rec, results] =
      co_await resolver.async_resolve(parts->first, parts->second, utils::use_tuple);
  if (rec) co_return fail(io_error(rec));
  if (results.empty()) co_return fail(AppError::internal("could not resolve to any address"));
  auto target = results.begin()->endpoint();

  udp::socket socket(executor);
  boost::system::error_code ec;
  ec = utils::open_cloexec(socket, target.protocol());
  if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && target.address().is_v6()) socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket.bind(udp::endpoint(target.protocol(), 0), ec);
  if (ec) co_return fail(io_error(ec));
  auto [cec] = co_await socket.async_connect(target, utils::use_tuple);
  if (cec) co_return fail(io_error(cec));
  log().log(info, "Connected to rendezvous server at {}",
            endpoint_text({target.address(), target.port()}));
  set_status(RendezvousStatus::Kind::connected);

  asio::steady_timer tick(executor);
  auto next_tick = Clock::now();
  std::vector<std::uint8_t> buffer(65535);
  RunState run;
  auto stop = stop_.subscribe();
  Result<void> outcome;
  while (!stop.borrow()) {
    tick.expires_at(next_tick);
    auto event = co_await (socket.async_receive(asio::buffer(buffer), utils::use_tuple) ||
                           tick.async_wait(utils::use_tuple) || stop.changed());
    if (auto* received = std::get_if<std::tuple<boost::system::error_code, std::size_t>>(&event)) {
      auto [rec2, n] = *received;
      if (rec2) {
        // The socket is connected, so a server that is down answers with ICMP and this fails:
        // a run error, retried like any other.
        log().log(info == utils::LogLevel::info ? utils::LogLevel::err : utils::LogLevel::debug,
                  "Failed to receive from socket: {}", rec2.message());
        outcome = fail(io_error(rec2));
        break;
      }
      auto message = parse_rendezvous_message({buffer.data(), n});
      if (!message) {
        log().debug("Failed to decode rendezvous message");
        continue;
      }
      auto handled = co_await handle_message(socket, std::move(*message), run);
      if (!handled) {
        outcome = std::move(handled);
        break;
      }
    } else if (std::get_if<std::tuple<boost::system::error_code>>(&event)) {
      auto now = Clock::now();
      next_tick = now + timing_.tick;
      auto since = [&](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
      };
      bool expired = !run.last_register_resp || since(*run.last_register_resp) >= 12000;
      bool due = false;
      if (!run.last_register_sent) {
        due = expired;
      } else if (since(*run.last_register_sent) >= run.reg_timeout_ms) {
        if (run.reg_timeout_ms < 30000) {
          run.reg_timeout_ms += 3000;
          ++run.fails;
          if (run.fails >= 4)
            log().warn("Registration timeout, {} consecutive failures", run.fails);
        }
        due = true;
      }
      if (!due) continue;
      bool registered;
      std::string id;
      std::int32_t serial;
      {
        std::lock_guard lock{mutex_};
        registered = key_registered_;
        id = config_.device_id;
        serial = serial_;
      }
      Result<void> sent;
      if (registered) {
        auto message = build_register_id(id, serial);
        sent = co_await send(socket, message);
      } else {
        sent = co_await register_pk(socket);
      }
      if (!sent) {
        outcome = std::move(sent);
        break;
      }
      run.last_register_sent = now;
    } else {
      log().info("Rendezvous mediator shutting down");
      break;
    }
  }
  set_status(RendezvousStatus::Kind::disconnected);
  co_return outcome;
}

asio::awaitable<Result<void>> RendezvousMediator::handle_message(udp::socket& socket,
                                                                 RendezvousMessage message,
                                                                 RunState& run) {
  if (failed_runs_ >= kLoudFailures)
    log().info("Rendezvous server answers again after {} failed attempts", failed_runs_);
  failed_runs_ = 0;
  failures_reported_.reset();
  run.last_register_resp = Clock::now();
  run.fails = 0;
  run.reg_timeout_ms = 3000;
  auto config = this->config();
  auto rendezvous = with_default_rendezvous_port(config.rendezvous_server);
  switch (message.union_case()) {
    case RendezvousMessage::UNION_NOT_SET:
      log().debug("Received empty rendezvous message");
      break;
    case RendezvousMessage::kRegisterIdResponse: {
      if (message.register_id_response().request_pk()) {
        log().info("Server requested public key registration");
        {
          std::lock_guard lock{mutex_};
          key_registered_ = false;
        }
        auto sent = co_await register_pk(socket);
        if (!sent) co_return sent;
      }
      set_status(RendezvousStatus::Kind::registered);
      break;
    }
    case RendezvousMessage::kPunchHole: {
      const auto& request = message.punch_hole();
      auto relay = effective_relay_server(config.relay_server, request.relay_server(),
                                          config.rendezvous_server);
      std::optional<Endpoint> peer;
      if (!request.socket_addr().empty()) peer = decode_peer_address(request.socket_addr());
      log().info(
          "Received PunchHole request: peer_addr={}, socket_addr_len={}, relay_server={}, "
          "effective_relay_server={}, nat_type={}",
          optional_endpoint_text(peer), request.socket_addr().size(), request.relay_server(),
          relay.value_or("None"), static_cast<int>(request.nat_type()));
      log().info("Sending PunchHoleSent: id={}, peer_addr={}, relay_server={}", config.device_id,
                 optional_endpoint_text(peer), relay.value_or(""));
      auto answer = build_punch_hole_sent(request.socket_addr(), config.device_id,
                                          relay.value_or(""), static_cast<int>(request.nat_type()));
      auto sent = co_await send(socket, answer);
      if (sent)
        log().info("Sent PunchHoleSent response successfully");
      else
        log().warn("Failed to send PunchHoleSent: {}", sent.error().message());
      if (!relay) {
        log().debug("No relay server available for PunchHole, skipping relay fallback");
        break;
      }
      std::function<void(PunchHoleArgs)> callback;
      {
        std::lock_guard lock{mutex_};
        callback = on_punch_hole_;
      }
      if (callback)
        callback({peer, rendezvous, *relay, format_uuid(random_uuid_v4()), request.socket_addr(),
                  config.device_id});
      break;
    }
    case RendezvousMessage::kFetchLocalAddr: {
      const auto& request = message.fetch_local_addr();
      auto relay = effective_relay_server(config.relay_server, request.relay_server(),
                                          config.rendezvous_server);
      std::optional<Endpoint> peer;
      if (!request.socket_addr().empty()) peer = decode_peer_address(request.socket_addr());
      log().info(
          "Received FetchLocalAddr request: peer_addr={}, socket_addr_len={}, relay_server={}, "
          "effective_relay_server={}",
          optional_endpoint_text(peer), request.socket_addr().size(), request.relay_server(),
          relay.value_or("None"));
      auto sources = local_sources_;
      auto job = blocking_.run([sources] { return discover_local_addresses(sources); });
      auto addresses = co_await std::move(job);
      if (addresses.empty()) {
        log().debug("No local addresses available for LocalAddr response");
        break;
      }
      std::function<void(IntranetArgs)> callback;
      std::uint16_t port;
      {
        std::lock_guard lock{mutex_};
        callback = on_intranet_;
        port = local_port_;
      }
      Endpoint local(addresses.front(), port);
      if (!callback) {
        log().warn("No intranet callback set, cannot handle FetchLocalAddr properly");
        break;
      }
      log().info("FetchLocalAddr: calling intranet callback with local_addr={}, rendezvous={}",
                 endpoint_text(local), rendezvous);
      callback({rendezvous, request.socket_addr(), local, relay.value_or(""), config.device_id});
      break;
    }
    case RendezvousMessage::kConfigureUpdate: {
      auto serial = message.configure_update().serial();
      log().info("Received ConfigureUpdate, serial={}", serial);
      std::lock_guard lock{mutex_};
      serial_ = serial;
      break;
    }
    case RendezvousMessage::kRegisterPkResponse: {
      const auto& response = message.register_pk_response();
      int result = static_cast<int>(response.result());
      auto name = register_pk_result_name(result);
      log().info("Received RegisterPkResponse: result={}",
                 name.empty() ? std::to_string(result) : std::string(name));
      switch (result) {
        case pb::RegisterPkResponse::OK:
          log().info("✓ Public key registered successfully with server");
          {
            std::lock_guard lock{mutex_};
            key_registered_ = true;
          }
          bump_serial();
          set_status(RendezvousStatus::Kind::registered);
          break;
        case pb::RegisterPkResponse::UUID_MISMATCH: {
          log().warn("UUID mismatch, need to re-register");
          std::lock_guard lock{mutex_};
          key_registered_ = false;
          break;
        }
        case pb::RegisterPkResponse::ID_EXISTS:
          log().error("Device ID already exists on server");
          set_status(RendezvousStatus::Kind::error, "Device ID already exists");
          break;
        case pb::RegisterPkResponse::TOO_FREQUENT:
          log().warn("Registration too frequent");
          break;
        case pb::RegisterPkResponse::INVALID_ID_FORMAT:
          log().error("Invalid device ID format");
          set_status(RendezvousStatus::Kind::error, "Invalid ID format");
          break;
        default:
          log().error("Unknown RegisterPkResponse result: {}", result);
          break;
      }
      if (response.keep_alive() > 0) {
        std::lock_guard lock{mutex_};
        keep_alive_ms_ = static_cast<std::int32_t>(
            std::min<std::int64_t>(std::int64_t{response.keep_alive()} * 1000, INT32_MAX));
        log().debug("Keep alive set to {}ms", keep_alive_ms_);
      }
      break;
    }
    case RendezvousMessage::kRequestRelay: {
      const auto& request = message.request_relay();
      auto relay = effective_relay_server(config.relay_server, request.relay_server(),
                                          config.rendezvous_server);
      log().info(
          "Received RequestRelay: relay_server={}, effective_relay_server={}, uuid={}, secure={}",
          request.relay_server(), relay.value_or("None"), request.uuid(), request.secure());
      std::function<void(RelayArgs)> callback;
      {
        std::lock_guard lock{mutex_};
        callback = on_relay_;
      }
      if (!relay || !callback) {
        log().debug("No relay server available for RequestRelay callback");
        break;
      }
      callback({rendezvous, *relay, request.uuid(), request.socket_addr(), config.device_id});
      break;
    }
    default:
      log().info("Received unhandled rendezvous message type: {}",
                 rendezvous_arm_name(message.union_case()));
      break;
  }
  co_return Result<void>{};
}

}  // namespace tessery::rustdesk
