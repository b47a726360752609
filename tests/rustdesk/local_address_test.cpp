#include "rustdesk/local_address.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tessery::rustdesk {
namespace {

using boost::asio::ip::make_address;

TEST(LocalAddress, InterfaceAndAddressFilters) {
  for (const char* name : {"eth0", "lo0", "wl", "end0"})
    EXPECT_TRUE(is_examined_interface(name)) << name;
  for (const char* name :
       {"lo", "tun0", "tap1", "br-1a2b", "veth12", "docker0", "virbr0", "lxcbr0"})
    EXPECT_FALSE(is_examined_interface(name)) << name;

  for (const char* a :
       {"192.168.1.20", "172.16.4.4", "172.32.0.1", "10.0.10.1", "10.1.0.1", "fe80::1"})
    EXPECT_TRUE(is_accepted_address(make_address(a))) << a;
  for (const char* a : {"127.0.0.1", "10.0.5.2", "10.0.9.255", "172.17.0.1", "172.31.9.9", "::1"})
    EXPECT_FALSE(is_accepted_address(make_address(a))) << a;
}

TEST(LocalAddress, ReadsInetLinesOfIpOutput) {
  auto found = parse_ip_addr_output(
      "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500\r\n"
      "    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\r\n"
      "    inet 10.1.1.1 peer 10.1.1.2/32 scope global ppp0\n"
      "    inet 172.17.0.1/16 scope global\n"
      "    inet 192.0.2.9/24 scope global secondary eth0");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], make_address("192.168.1.20"));
  EXPECT_EQ(found[1], make_address("192.0.2.9"));
}

TEST(LocalAddress, DiscoversThroughTheIpProgramAndSkipsFilteredInterfaces) {
  test::TempDir dir;
  for (const char* name : {"eth0", "docker0", "lo"})
    std::filesystem::create_directories(dir.path() / "net" / name);
  auto script = dir.path() / "ip";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n"
           "case \"$4\" in\n"
           "  eth0) echo '    inet 192.0.2.44/24 brd 192.0.2.255 scope global eth0' ;;\n"
           "  *) echo '    inet 198.51.100.1/24 scope global' ;;\n"
           "esac\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  LocalAddressSources sources{dir.path() / "net", script.string(), "192.0.2.1"};
  auto found = discover_local_addresses(sources);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], make_address("192.0.2.44"));

  // Without the program the kernel's route choice is the answer (possibly none on this host).
  sources.ip_program = (dir.path() / "missing").string();
  for (auto& a : discover_local_addresses(sources)) EXPECT_TRUE(is_accepted_address(a));
}

}  // namespace
}  // namespace tessery::rustdesk
