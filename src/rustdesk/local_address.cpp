#include "rustdesk/local_address.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

extern char** environ;

namespace tessery::rustdesk {
namespace {

// Standard output of `program args...`, with standard input empty; nullopt when it cannot start.
std::optional<std::string> run_capture(const std::string& program, std::vector<std::string> args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (null_in >= 0) posix_spawn_file_actions_adddup2(&actions, null_in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // nothing else of ours is inherited
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (null_in >= 0) ::close(null_in);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  std::array<char, 4096> buf;
  while (true) {
    auto n = ::read(out[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

std::vector<IpAddress> probe_route_source(const std::string& target) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address_v4(target, ec);
  if (ec) return {};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::vector<IpAddress> result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  to.sin_addr.s_addr = htonl(address.to_uint());
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    IpAddress found = boost::asio::ip::address_v4(ntohl(local.sin_addr.s_addr));
    if (is_accepted_address(found)) result.push_back(found);
  }
  ::close(fd);
  return result;
}

}  // namespace

bool is_examined_interface(std::string_view name) {
  if (name == "lo") return false;
  static constexpr std::string_view kSkipped[] = {"docker",  "br-",    "veth",  "cni",
                                                  "flannel", "calico", "weave", "virbr",
                                                  "lxcbr",   "lxdbr",  "tun",   "tap"};
  for (auto prefix : kSkipped)
    if (name.starts_with(prefix)) return false;
  return true;
}

bool is_accepted_address(const IpAddress& address) {
  if (address.is_v6()) return !address.to_v6().is_loopback();
  auto o = address.to_v4().to_bytes();
  if (o[0] == 127) return false;
  if (o[0] == 10 && o[1] == 0 && o[2] < 10) return false;
  if (o[0] == 172 && o[1] >= 17 && o[1] <= 31) return false;
  return true;
}

std::vector<IpAddress> parse_ip_addr_output(std::string_view output) {
  std::vector<IpAddress> result;
  while (!output.empty()) {
    auto eol = output.find('\n');
    auto line = output.substr(0, eol);
    output = eol == std::string_view::npos ? std::string_view{} : output.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto at = line.find("inet ");
    if (at == std::string_view::npos) continue;
    auto rest = line.substr(at + 5);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(std::string(rest.substr(0, slash)), ec);
    if (!ec && is_accepted_address(address)) result.push_back(address);
  }
  return result;
}

std::vector<IpAddress> discover_local_addresses(const LocalAddressSources& sources) {
  std::vector<IpAddress> result;
  std::error_code ec;
  std::filesystem::directory_iterator it(sources.net_dir, ec);
  if (!ec) {
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      auto name = it->path().filename().string();
      if (!is_examined_interface(name)) continue;
      auto output = run_capture(sources.ip_program, {"-4", "addr", "show", name});
      if (!output) continue;
      for (auto& a : parse_ip_addr_output(*output)) result.push_back(a);
    }
  }
  if (!result.empty()) return result;
  return probe_route_source(sources.probe_address);
}

}  // namespace tessery::rustdesk
