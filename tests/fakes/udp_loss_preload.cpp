// LD_PRELOAD packet loss on the sending side of UDP: drops chosen outgoing video RTP packets of
// an unmodified process, as a lossy network would, so that a receiver's NACKs, the sender's
// retransmissions and key-frame requests can be watched. SRTP leaves the RTP header in clear.
// Settings come from the environment:
//   UDP_LOSS_EVERY=N     drop every Nth packet of the stream
//   UDP_LOSS_BURST=K@M   drop K packets of the stream in a row after its first M
//   UDP_STALL=PATH       while the file PATH exists, drop every datagram (STUN, DTLS, RTP and
//                        RTCP alike), as a network that stalls and comes back
// The stream: the RTP packets (first byte 0x80-0xBF and not RTCP; STUN, DTLS with SCTP inside
// and RTCP are left alone) of the first SSRC seen, the video. Retransmissions travel under an
// SSRC of their own and always get through.
// Every drop is counted in UDP_LOSS_COUNT (a file the test reads), when that is set.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "next_symbol.hpp"

using tessery::fakes::NextSymbol;

namespace {

struct Rule {
  long every = 0;
  long burst = 0;
  long after = 0;
  const char* count_file = nullptr;
  const char* stall_file = nullptr;
};

const Rule& rule() {
  static const Rule r = [] {
    Rule out;
    if (const char* e = std::getenv("UDP_LOSS_EVERY")) out.every = std::atol(e);
    if (const char* b = std::getenv("UDP_LOSS_BURST"))
      std::sscanf(b, "%ld@%ld", &out.burst, &out.after);
    out.count_file = std::getenv("UDP_LOSS_COUNT");
    out.stall_file = std::getenv("UDP_STALL");
    return out;
  }();
  return r;
}

std::atomic<long> seen{0};
std::atomic<long> dropped{0};
std::atomic<std::uint64_t> stream_ssrc{0};  // 1 << 32 | ssrc once seen

bool is_rtp(const unsigned char* p, std::size_t size) {
  if (size < 12 || p[0] < 0x80 || p[0] > 0xbf) return false;
  const int type = p[1] & 0x7f;
  return type < 64 || type > 95;  // 192-223 with the marker bit: RTCP
}

// Datagrams only: the HTTP connections of the same process go on through a stall.
bool stalled(int fd) {
  const char* path = rule().stall_file;
  if (!path || ::access(path, F_OK) != 0) return false;
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

bool drop(int fd, const void* data, std::size_t size) {
  if (stalled(fd)) return true;
  const auto& r = rule();
  const auto* p = static_cast<const unsigned char*>(data);
  if (!data || !is_rtp(p, size)) return false;
  const std::uint64_t ssrc = std::uint64_t{1} << 32 | std::uint64_t{p[8]} << 24 |
                             std::uint64_t{p[9]} << 16 | std::uint64_t{p[10]} << 8 | p[11];
  std::uint64_t none = 0;
  if (!stream_ssrc.compare_exchange_strong(none, ssrc) && none != ssrc) return false;
  const long n = ++seen;
  const bool lost =
      (r.every > 0 && n % r.every == 0) || (r.burst > 0 && n > r.after && n <= r.after + r.burst);
  if (!lost) return false;
  const long total = ++dropped;
  if (r.count_file) {
    if (FILE* f = std::fopen(r.count_file, "w")) {
      std::fprintf(f, "%ld\n", total);
      std::fclose(f);
    }
  }
  return true;
}

// The first buffer of a message: libnice sends one datagram per message from one buffer.
bool drop_message(int fd, const msghdr* m) {
  if (!m || m->msg_iovlen == 0) return false;
  std::size_t size = 0;
  for (std::size_t i = 0; i < m->msg_iovlen; ++i) size += m->msg_iov[i].iov_len;
  if (stalled(fd)) return true;
  return m->msg_iov[0].iov_len >= 12 && drop(fd, m->msg_iov[0].iov_base, size);
}

}  // namespace

extern "C" {

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tl) {
  static constinit NextSymbol<ssize_t (*)(int, const void*, size_t, int, const sockaddr*,
                                          socklen_t)>
      next_symbol{"sendto"};
  auto next = next_symbol.get();
  if (drop(fd, buf, len)) return static_cast<ssize_t>(len);
  return next(fd, buf, len, flags, to, tl);
}

ssize_t sendmsg(int fd, const msghdr* m, int flags) {
  static constinit NextSymbol<ssize_t (*)(int, const msghdr*, int)> next_symbol{"sendmsg"};
  auto next = next_symbol.get();
  if (drop_message(fd, m)) {
    ssize_t size = 0;
    for (std::size_t i = 0; i < m->msg_iovlen; ++i) size += m->msg_iov[i].iov_len;
    return size;
  }
  return next(fd, m, flags);
}

int sendmmsg(int fd, mmsghdr* v, unsigned int n, int flags) {
  static constinit NextSymbol<int (*)(int, mmsghdr*, unsigned int, int)> next_symbol{"sendmmsg"};
  auto next = next_symbol.get();
  // One at a time, so that a dropped message in the middle does not end the batch.
  for (unsigned int i = 0; i < n; ++i) {
    if (drop_message(fd, &v[i].msg_hdr)) {
      v[i].msg_len = 0;
      for (std::size_t j = 0; j < v[i].msg_hdr.msg_iovlen; ++j)
        v[i].msg_len += static_cast<unsigned int>(v[i].msg_hdr.msg_iov[j].iov_len);
      continue;
    }
    if (next(fd, &v[i], 1, flags) != 1) return i == 0 ? -1 : static_cast<int>(i);
  }
  return static_cast<int>(n);
}
}
