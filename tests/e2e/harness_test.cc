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
#include <string>

#include <gtest/gtest.h>

#include "tests/harness/test_support.h"

#ifndef TMPFS_MAGIC
#define TMPFS_MAGIC 0x01021994
#endif

TEST(Harness, InstallRootIsAPrivateTmpfs) {
  struct statfs fs {};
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
  setsockopt(tx, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  inet_pton(AF_INET, "127.0.0.255", &a.sin_addr);
  ASSERT_EQ(sendto(tx, "hi", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 2);
  char buf[8];
  timeval tv{2, 0};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(recv(rx, buf, sizeof buf, 0), 2);
  close(rx);
  close(tx);
}
