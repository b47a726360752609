#include "web/handlers/extensions.hpp"

#include "config/store.hpp"
#include "extensions/manager.hpp"
#include "utils/json_writer.hpp"
#include "web/handlers/json_body.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace tessery::web::handlers {
namespace {

using StatePtr = std::shared_ptr<AppState>;
using extensions::ExtensionId;
using extensions::ExtensionStatus;

Result<ExtensionId> parse_extension_id(std::string_view text) {
  std::string lower{text};
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto id : extensions::kExtensionIds)
    if (lower == extensions::extension_name(id)) return id;
  return fail(AppError::not_found("Unknown extension: " + std::string{text}));
}

void write_status(utils::JsonWriter& w, const ExtensionStatus& status) {
  w.key("status").begin_object();
  switch (status.state) {
    case ExtensionStatus::State::unavailable:
      w.key("state").value("unavailable");
      break;
    case ExtensionStatus::State::stopped:
      w.key("state").value("stopped");
      break;
    case ExtensionStatus::State::running:
      w.key("state").value("running");
      w.key("data").begin_object().key("pid").value(status.pid).end_object();
      break;
  }
  w.end_object();
}

// The stored secrets (gostc key, easytier network secret) are never written back.
void write_config(utils::JsonWriter& w, ExtensionId id, const config::ExtensionsConfig& c) {
  w.begin_object();
  switch (id) {
    case ExtensionId::ttyd:
      w.key("enabled").value(c.ttyd.enabled).key("shell").value(c.ttyd.shell);
      break;
    case ExtensionId::gostc:
      w.key("enabled").value(c.gostc.enabled).key("addr").value(c.gostc.addr);
      w.key("tls").value(c.gostc.tls);
      break;
    case ExtensionId::easytier:
      w.key("enabled").value(c.easytier.enabled).key("network_name").value(c.easytier.network_name);
      w.key("peer_urls").value(c.easytier.peer_urls).key("virtual_ip").value(c.easytier.virtual_ip);
      break;
  }
  w.end_object();
}

Result<std::shared_ptr<extensions::ExtensionManager>> manager_of(const StatePtr& state) {
  if (!state->extensions)
    return fail(AppError::service_unavailable("Extension manager not available"));
  return state->extensions;
}

asio::awaitable<std::string> state_json(std::shared_ptr<extensions::ExtensionManager> manager,
                                        ExtensionId id) {
  bool available = manager->is_available(id);
  auto status = co_await manager->get_extension_status(id);
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object().key("available").value(available);
  write_status(w, status);
  w.end_object();
  co_return out;
}

asio::awaitable<Result<Response>> list_extensions(StatePtr state) {
  auto manager = manager_of(state);
  if (!manager) co_return fail(manager.error());
  auto config = state->config->get_app_config();
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object();
  for (auto id : extensions::kExtensionIds) {
    bool available = (*manager)->is_available(id);
    auto status = co_await (*manager)->get_extension_status(id);
    w.key(extensions::extension_name(id)).begin_object().key("available").value(available);
    write_status(w, status);
    w.key("config");
    write_config(w, id, config->extensions);
    w.end_object();
  }
  w.end_object();
  co_return Response::json(std::move(out));
}

asio::awaitable<Result<Response>> get_extension(StatePtr state, Request request) {
  auto id = parse_extension_id(request.param("id").value_or(""));
  if (!id) co_return fail(id.error());
  auto manager = manager_of(state);
  if (!manager) co_return fail(manager.error());
  auto body = co_await state_json(*manager, *id);
  co_return Response::json(std::move(body));
}

// Starts whatever the stored `enabled` flag says; the flag itself is left as it is.
asio::awaitable<Result<Response>> start_extension(StatePtr state, Request request) {
  auto id = parse_extension_id(request.param("id").value_or(""));
  if (!id) co_return fail(id.error());
  auto manager = manager_of(state);
  if (!manager) co_return fail(manager.error());
  auto config = state->config->get_app_config()->extensions;
  // Settings that cannot make a command line are the user's to mend, not a server fault.
  if (auto line = extensions::build_command_line(*id, config, (*manager)->paths()); !line)
    co_return fail(AppError::bad_request(line.error()));
  auto started = co_await (*manager)->start_extension_process(*id, std::move(config));
  if (!started) co_return fail(AppError::internal(started.error()));
  auto body = co_await state_json(*manager, *id);
  co_return Response::json(std::move(body));
}

asio::awaitable<Result<Response>> stop_extension(StatePtr state, Request request) {
  auto id = parse_extension_id(request.param("id").value_or(""));
  if (!id) co_return fail(id.error());
  auto manager = manager_of(state);
  if (!manager) co_return fail(manager.error());
  co_await (*manager)->stop_extension_process(*id);
  auto body = co_await state_json(*manager, *id);
  co_return Response::json(std::move(body));
}

asio::awaitable<Result<Response>> get_extension_logs(StatePtr state, Request request) {
  auto count = log_line_count(request.query);
  if (!count) co_return Response::text(400, "Failed to deserialize query string: " + count.error());
  auto id = parse_extension_id(request.param("id").value_or(""));
  if (!id) co_return fail(id.error());
  auto manager = manager_of(state);
  if (!manager) co_return fail(manager.error());
  auto lines = co_await (*manager)->read_extension_logs(*id, *count);
  std::string out;
  utils::JsonWriter w{out};
  w.begin_object().key("id").value(extensions::extension_name(*id)).key("logs").value(lines);
  w.end_object();
  co_return Response::json(std::move(out));
}

// ---- settings ---------------------------------------------------------------------------------

std::string_view trim_blanks(std::string_view s) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::expected<std::optional<std::vector<std::string>>, BodyRejected> optional_strings(
    const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::vector<std::string>>{};
  if (!it->is_array())
    return std::unexpected(BodyRejected{
        422, std::string{"Failed to deserialize the JSON body into the target type: "} + name +
                 ": invalid type, expected a sequence"});
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string())
      return std::unexpected(BodyRejected{
          422, std::string{"Failed to deserialize the JSON body into the target type: "} + name +
                   ": invalid type, expected a string"});
    out.push_back(v.get<std::string>());
  }
  return std::optional{std::move(out)};
}

// Reads each member with its type; the first refusal ends the read.
struct Members {
  const Json& body;
  std::optional<BodyRejected> refused;
  template <class F>
  auto take(F&& read, const char* name) -> std::remove_cvref_t<decltype(*read(body, name))> {
    if (refused) return {};
    auto got = read(body, name);
    if (!got) {
      refused = got.error();
      return {};
    }
    return *got;
  }
};

using Change = std::function<void(config::ExtensionsConfig&)>;

// Saves the change under the store's write lock, then brings the program in line with a changed
// `enabled` flag. `validate` sees the merged section before anything is locked.
asio::awaitable<Result<Response>> save_and_apply(
    StatePtr state, ExtensionId id, Change change,
    std::function<Result<void>(const config::ExtensionsConfig&)> validate) {
  auto enabled = [id](const config::ExtensionsConfig& c) {
    switch (id) {
      case ExtensionId::ttyd:
        return c.ttyd.enabled;
      case ExtensionId::gostc:
        return c.gostc.enabled;
      case ExtensionId::easytier:
        return c.easytier.enabled;
    }
    return false;
  };
  auto snapshot = state->config->get_app_config()->extensions;
  bool was_enabled = enabled(snapshot);
  auto merged = snapshot;
  change(merged);
  if (validate) {
    auto valid = validate(merged);
    if (!valid) co_return fail(valid.error());
  }
  auto apply = [change](config::AppConfig& c) { change(c.extensions); };
  auto saved = co_await state->config->update_app_config(apply);
  if (!saved) co_return fail(saved.error());

  auto current = state->config->get_app_config();
  bool now_enabled = enabled(current->extensions);
  if (state->extensions && was_enabled != now_enabled) {
    if (!now_enabled) {
      co_await state->extensions->stop_extension_process(id);
    } else if (state->extensions->is_available(id)) {
      // A start that fails leaves the saved settings; the manager logs why.
      auto started = co_await state->extensions->start_extension_process(id, current->extensions);
      (void)started;
    }
  }
  current = state->config->get_app_config();
  std::string out;
  utils::JsonWriter w{out};
  write_config(w, id, current->extensions);
  co_return Response::json(std::move(out));
}

// The terminal runs the shell by name (ttyd searches PATH) or by path: one that is not there
// only shows up as a terminal that closes at once.
Result<void> check_shell(const std::string& shell) {
  if (trim_blanks(shell).empty()) return fail(AppError::bad_request("Terminal shell is required"));
  if (trim_blanks(shell).size() != shell.size())
    return fail(AppError::bad_request("Terminal shell must not start or end with blanks"));
  auto runnable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  bool found = false;
  if (shell.find('/') != std::string::npos) {
    found = runnable(shell);
  } else if (const char* path = std::getenv("PATH")) {
    std::string_view dirs{path};
    while (!found && !dirs.empty()) {
      auto end = dirs.find(':');
      auto dir = dirs.substr(0, end);
      found = !dir.empty() && runnable(std::string{dir} + "/" + shell);
      dirs = end == std::string_view::npos ? std::string_view{} : dirs.substr(end + 1);
    }
  }
  if (!found)
    return fail(AppError::bad_request("Terminal shell not found or not executable: " + shell));
  return {};
}

asio::awaitable<Result<Response>> update_ttyd_config(StatePtr state, Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  Members m{*body};
  auto enabled = m.take(optional_bool, "enabled");
  auto shell = m.take(optional_string, "shell");
  if (m.refused) co_return m.refused->response();
  if (shell) {
    auto checked = check_shell(*shell);
    if (!checked) co_return fail(checked.error());
  }
  Change change = [enabled, shell](config::ExtensionsConfig& c) {
    if (enabled) c.ttyd.enabled = *enabled;
    if (shell) c.ttyd.shell = *shell;
  };
  co_return co_await save_and_apply(state, ExtensionId::ttyd, std::move(change), nullptr);
}

Result<void> validate_gostc(const config::ExtensionsConfig& c) {
  if (!c.gostc.enabled) return {};
  if (trim_blanks(c.gostc.addr).empty())
    return fail(AppError::bad_request("GOSTC server address is required"));
  if (c.gostc.key.empty()) return fail(AppError::bad_request("GOSTC client key is required"));
  return {};
}

Result<void> validate_easytier(const config::ExtensionsConfig& c) {
  if (c.easytier.enabled && trim_blanks(c.easytier.network_name).empty())
    return fail(AppError::bad_request("EasyTier network name is required"));
  return {};
}

// gostc and easytier sections are built from one snapshot and stored whole, so the later of two
// concurrent updates wins for every member.
asio::awaitable<Result<Response>> update_gostc_config(StatePtr state, Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  Members m{*body};
  auto enabled = m.take(optional_bool, "enabled");
  auto addr = m.take(optional_string, "addr");
  auto key = m.take(optional_string, "key");
  auto tls = m.take(optional_bool, "tls");
  if (m.refused) co_return m.refused->response();
  auto section = state->config->get_app_config()->extensions.gostc;
  if (enabled) section.enabled = *enabled;
  if (addr) section.addr = *addr;
  if (key) section.key = *key;
  if (tls) section.tls = *tls;
  Change change = [section](config::ExtensionsConfig& c) { c.gostc = section; };
  co_return co_await save_and_apply(state, ExtensionId::gostc, std::move(change), validate_gostc);
}

asio::awaitable<Result<Response>> update_easytier_config(StatePtr state, Request request) {
  auto body = json_object_body(request);
  if (!body) co_return body.error().response();
  Members m{*body};
  auto enabled = m.take(optional_bool, "enabled");
  auto name = m.take(optional_string, "network_name");
  auto secret = m.take(optional_string, "network_secret");
  auto peers = m.take(optional_strings, "peer_urls");
  auto virtual_ip = m.take(optional_string, "virtual_ip");
  if (m.refused) co_return m.refused->response();
  auto section = state->config->get_app_config()->extensions.easytier;
  if (enabled) section.enabled = *enabled;
  if (name) section.network_name = *name;
  if (secret) section.network_secret = *secret;
  if (peers) section.peer_urls = *peers;
  if (virtual_ip) section.virtual_ip = *virtual_ip;
  Change change = [section](config::ExtensionsConfig& c) { c.easytier = section; };
  co_return co_await save_and_apply(state, ExtensionId::easytier, std::move(change),
                                    validate_easytier);
}

}  // namespace

std::expected<std::size_t, std::string> log_line_count(std::string_view query) {
  // A leading "+" is a sign here, not a blank.
  auto values = query_values(query, "lines", false);
  if (values.empty()) return 100;
  if (values.size() > 1) return std::unexpected(std::string{"duplicate field `lines`"});
  std::string_view digits = values.front();
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size())
    return std::unexpected("lines: invalid digit found in string");
  return static_cast<std::size_t>(std::min<std::uint64_t>(value, 500));
}

void register_extension_routes(Routes& routes, std::shared_ptr<AppState> state) {
  routes.get("/api/extensions", [state](Request) { return list_extensions(state); });
  routes.get("/api/extensions/{id}",
             [state](Request r) { return get_extension(state, std::move(r)); });
  routes.post("/api/extensions/{id}/start",
              [state](Request r) { return start_extension(state, std::move(r)); });
  routes.post("/api/extensions/{id}/stop",
              [state](Request r) { return stop_extension(state, std::move(r)); });
  routes.get("/api/extensions/{id}/logs",
             [state](Request r) { return get_extension_logs(state, std::move(r)); });
  routes.patch("/api/extensions/ttyd/config",
               [state](Request r) { return update_ttyd_config(state, std::move(r)); });
  routes.patch("/api/extensions/gostc/config",
               [state](Request r) { return update_gostc_config(state, std::move(r)); });
  routes.patch("/api/extensions/easytier/config",
               [state](Request r) { return update_easytier_config(state, std::move(r)); });
}

}  // namespace tessery::web::handlers
