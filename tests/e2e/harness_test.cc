// The harness itself: what every end-to-end test relies on.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/settings.h"

#include "tests/harness/test_support.h"

#ifndef TMPFS_MAGIC
// Defined only when the system headers lack it, so the f_type comparison below still compiles.
#define TMPFS_MAGIC 0x01021994
#endif

TEST(Harness, InstallRootIsAPrivateTmpfs) {
  struct statfs fs {};
  // The install root must itself be a mount of type tmpfs, and the data, flags and sounds folders
  // under it must be writable by this process.
  ASSERT_EQ(statfs("/usr/local/kv742", &fs), 0);
  EXPECT_EQ(static_cast<long>(fs.f_type), static_cast<long>(TMPFS_MAGIC));
  for (const char* dir : {"/usr/local/kv742/data", "/usr/local/kv742/flags", "/usr/local/kv742/resources/sounds"}) {
    EXPECT_EQ(access(dir, W_OK), 0) << dir;
  }
}

TEST(Harness, OnlyLoopbackExists) {
  struct if_nameindex* names = if_nameindex();
  ASSERT_NE(names, nullptr);
  int count = 0;
  // The array from if_nameindex ends at the entry whose if_index is 0; every entry before it must
  // be "lo", and there must be exactly one.
  for (struct if_nameindex* n = names; n->if_index != 0; ++n) {
    EXPECT_STREQ(n->if_name, "lo");
    ++count;
  }
  if_freenameindex(names);
  EXPECT_EQ(count, 1);
}

TEST(Harness, BroadcastToLoopbackSubnetArrives) {
  // Presence broadcasts go to 127.0.0.255 when the subnet file says 127.0.0.
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(50051);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int tx = socket(AF_INET, SOCK_DGRAM, 0);
  // Without SO_BROADCAST, sendto to a broadcast address fails instead of sending.
  setsockopt(tx, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  // Reuses the receiver's address and port 50051, changing only the destination to the subnet's
  // broadcast address.
  inet_pton(AF_INET, "127.0.0.255", &a.sin_addr);
  ASSERT_EQ(sendto(tx, "hi", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 2);
  char buf[8];
  // A 2-second receive timeout makes recv return -1 instead of blocking when nothing arrives.
  timeval tv{2, 0};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(recv(rx, buf, sizeof buf, 0), 2);
  close(rx);
  close(tx);
}

// A client's ephemeral port is never one of the system's: a server started
// after the client could not listen there. With the namespace's ephemeral
// range narrowed to the event port and the next one, two connections would
// take both; the event port must stay free.
TEST(Harness, ClientSocketsNeverTakeTheSystemsPorts) {
  const Settings defaults;
  const uint16_t port = defaults.event_port;
  {
    // Writing this file narrows the range to two ports: with an event port of 50070 it reads
    // "50070 50071".
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << port << " " << port + 1 << "\n";
  }
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(40999);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  std::vector<int> clients;
  std::vector<uint16_t> taken;
  for (int i = 0; i < 2; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    clients.push_back(fd);
    // A failed connect records no port, so only ports actually bound are checked.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    sockaddr_in own{};
    socklen_t len = sizeof own;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len), 0);
    taken.push_back(ntohs(own.sin_port));
  }
  // The event port is reserved, so only port + 1 can be handed out and the second connection finds
  // no port; its socket is still closed below.
  EXPECT_EQ(taken, std::vector<uint16_t>{static_cast<uint16_t>(port + 1)});
  for (const int fd : clients) close(fd);
  close(listener);
  // The others are reserved too ("a-b,c,...").
  std::ifstream reserved("/proc/sys/net/ipv4/ip_local_reserved_ports");
  std::string list;
  std::getline(reserved, list);
  // An item is a single port or a range: "50060-50062" gives 50060 to 50062, "50080" gives from =
  // to = 50080; an empty list reserves nothing.
  const auto is_reserved = [&](int p) {
    std::stringstream items(list);
    std::string item;
    while (std::getline(items, item, ',')) {
      const size_t dash = item.find('-');
      const int from = std::stoi(item.substr(0, dash));
      const int to = dash == std::string::npos ? from : std::stoi(item.substr(dash + 1));
      if (p >= from && p <= to) return true;
    }
    return false;
  };
  for (const int p :
       {defaults.modbus_port, defaults.presence_port, defaults.presence_port2, defaults.code_update_port,
        defaults.config_port, defaults.config_port2, defaults.rtp_proxy_port, defaults.rtp_proxy_reply_port}) {
    EXPECT_TRUE(is_reserved(p)) << p << " is not reserved: " << list;
  }
}
