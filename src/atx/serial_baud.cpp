// termios2 lives here alone: <asm/termbits.h> clashes with glibc's <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace tessery::atx {

// 8N1, raw, no flow control, the exact baud rate (BOTHER); modem lines untouched. 0 or errno.
int configure_serial_raw(int fd, std::uint32_t baud_rate) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return -1;
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &=
      ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= CS8 | CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = baud_rate;
  tio.c_ospeed = baud_rate;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 1;  // reads give up after 100 ms
  return ::ioctl(fd, TCSETS2, &tio);
}

}  // namespace tessery::atx
