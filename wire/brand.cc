/*
 * Reads at most 31 bytes of the brand file into a NUL-terminated buffer and scans its leading
 * number; every failure gives 0.
 */
#include "wire/brand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "wire/db_scan.h"

int BrandID = 0;

int LoadBrandID(const char* path) {
  if (!path) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32];
  size_t have = 0;
  while (have < sizeof text - 1) {
    ssize_t n = read(fd, text + have, sizeof text - 1 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  text[have] = 0;
  if (have == 0) return 0;
  int32_t id = 0;
  // Text after the digits up to a blank is ignored, so "1\n" gives 1 and a leading blank is
  // skipped by the scan.
  if (DBScanResult(text, "N", &id) != 0) return 0;
  return id;
}
