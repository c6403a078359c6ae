/*
 * Wraps POSIX IPv4 sockets for polling threads: stream sockets that are created, connected,
 * accepted and read without blocking, datagram sockets with broadcast, and module addresses built
 * from a subnet file and MyModule. A connect takes two steps: StartClientSock begins it
 * non-blocking, and FinalizeClientSock is then polled until it returns 0 or -1. Every socket is
 * opened close-on-exec. ReadAll and SendData bound their waits with counted sm_usleep pauses.
 * Failures are logged through DebugOut and returned as -1, while "nothing pending" returns 0. The
 * only state kept between calls is ReadAll's per-thread attempt count.
 */
#include "platform/hv_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/debug_out.h"
#include "platform/globals.h"
#include "platform/hv_time.h"
#include "platform/settings.h"

namespace {

// Sockets are not inherited by the programs the server starts: a child
// holding a listening port would keep the server from binding it again.
constexpr int kSockFlags = SOCK_CLOEXEC;

// Reads the current flags first, so adding O_NONBLOCK leaves the other status flags as they were.
// Gives fcntl's result: 0, or -1 on failure.
int SetNonBlocking(int sock) {
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(sock, F_SETFL, flags | O_NONBLOCK);
}

// Fills an IPv4 socket address; false when the text does not convert.
bool MakeAddress(const char* address, int port, sockaddr_in* out) {
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  // The port is cut to 16 bits, so 70000 becomes 4464.
  out->sin_port = htons(static_cast<uint16_t>(port));
  // A null address means any local address, as used by the listening and datagram creators.
  // StartClientSock rejects null itself before calling here.
  if (address == nullptr) {
    out->sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  // inet_pton returns 1 only for valid dotted IPv4 text; its 0 and -1 both become false.
  return inet_pton(AF_INET, address, &out->sin_addr) == 1;
}

const char* Shown(const char* text) { return text ? text : "(null)"; }

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Kept per thread, so a ReadAll running in another thread cannot change what ReadAllAttempts
// reports here.
thread_local int t_read_all_attempts = 0;

// The address is already in network order and is stored as is. A negative length sends an empty
// datagram.
int SendDgram(const char* who, int sock, uint32_t address, int port, const void* data, int length) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = address;
  ssize_t rc = sendto(sock, data, length > 0 ? static_cast<size_t>(length) : 0, MSG_NOSIGNAL,
                      reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (rc < 0) {
    // errno is saved before DebugOut runs, because the logging call may change it.
    int e = errno;
    DebugOut("sendto() returned %d\n", static_cast<int>(rc));
    DebugOut("Error in %s(), sendto(): %s\n", who, strerror(e));
    return -1;
  }
  return static_cast<int>(rc);
}

}  // namespace

int StartClientSock(const char* address, int port) {
  DebugOut("StartClientSock( %s , %d )\n", Shown(address), port);
  // The socket is made non-blocking before connect, so connect returns EINPROGRESS instead of
  // waiting. A failure to set that mode is only logged.
  int sock = socket(AF_INET, SOCK_STREAM | kSockFlags, 0);
  if (sock < 0) {
    DebugOut("StartClientSock() error getting socket\n");
    return -1;
  }
  if (SetNonBlocking(sock) != 0) DebugOut("StartClientSock() error setting non-block mode\n");
  sockaddr_in to{};
  // Null is refused here because MakeAddress would turn it into the any-address.
  if (address == nullptr || !MakeAddress(address, port, &to)) {
    DebugOut("StartClientSock() can't convert address '%s'\n", Shown(address));
    close(sock);
    return -1;
  }
  // EINPROGRESS counts as started. Any other error closes the socket.
  if (connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    close(sock);
    return -1;
  }
  return sock;
}

int FinalizeClientSock(int sock) {
  // A zero-timeout poll. Nothing reported yet means the connect is still pending, so the result is
  // 1.
  pollfd p{sock, POLLOUT | POLLPRI, 0};
  int n = poll(&p, 1, 0);
  if (n == 0) return 1;
  if (n < 0) {
    close(sock);
    return -1;
  }
  const int writable = (p.revents & POLLOUT) ? 1 : 0;
  const int exception = (p.revents & (POLLERR | POLLHUP | POLLNVAL | POLLPRI)) ? 1 : 0;
  DebugOut("select returned %d w %d e %d\n", n, writable, exception);
  if (writable && !exception) {
    // Writable alone can still mean a connect that failed: the socket's
    // pending error tells.
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) return 0;
  }
  // POLLNVAL means the descriptor is not open, so the close is skipped.
  if (!(p.revents & POLLNVAL)) close(sock);
  return -1;
}

int EnableSockKeepAlive(int sock, int idle_ms, int interval_ms) {
  const int on = 1;
  const int probes = 3;
  // Whole seconds by integer division: 1500 ms becomes 1 s and 999 ms becomes 0 s. The first
  // option that fails stops the sequence, and the options already set stay set.
  const int idle = idle_ms / 1000;
  const int interval = interval_ms / 1000;
  if (setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return -1;
  if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) return -1;
  if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) return -1;
  if (setsockopt(sock, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0) return -1;
  return 0;
}

int GetServerSock(const char* address, int port) {
  int sock = socket(AF_INET, SOCK_STREAM | kSockFlags, 0);
  if (sock < 0) {
    DebugOut("error getting socket\n");
    return -1;
  }
  const int on = 1;
  // Set before bind, so a port still held by closed connections can be bound again after a
  // restart.
  if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    DebugOut("error setting socket options\n");
    close(sock);
    return -1;
  }
  sockaddr_in at{};
  if (!MakeAddress(address, port, &at)) {
    DebugOut("GetServerSock: can't convert address '%s'\n", Shown(address));
    close(sock);
    return -1;
  }
  if (bind(sock, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    int e = errno;
    DebugOut("error %d in bind call: %s\n", e, strerror(e));
    close(sock);
    return -1;
  }
  // A non-blocking listener lets CheckForConnect's accept return at once when no connection waits.
  if (SetNonBlocking(sock) != 0) DebugOut("error setting non-block mode\n");
  if (listen(sock, 50) != 0) {
    DebugOut("error in listen call\n");
    close(sock);
    return -1;
  }
  return sock;
}

int CheckForConnect(int listen_sock, uint32_t* peer_address, int* peer_port, int* sock) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // -1 covers both "none pending" and any accept error. The new socket is close-on-exec like the
  // others.
  int s = accept4(listen_sock, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
  if (s < 0) return -1;
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  DebugOut("CheckForConnect() got a connection from %s:%d socket %d\n", text, ntohs(from.sin_port), s);
  if (SetNonBlocking(s) != 0) DebugOut("CheckForConnect() error setting non-block mode\n");
  // The peer address is turned to host order here, unlike GetPeerAddress and ReadDgram, which give
  // network order.
  if (peer_address) *peer_address = ntohl(from.sin_addr.s_addr);
  if (peer_port) *peer_port = ntohs(from.sin_port);
  if (sock) *sock = s;
  return s;
}

int CheckPort(int sock, void* buffer, int size) {
  // A zero-byte receive would look like the peer's close.
  if (size <= 0) return 0;
  // MSG_DONTWAIT keeps this one receive from blocking whatever mode the socket is in.
  ssize_t n = recv(sock, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
  if (n > 0) return static_cast<int>(n);
  if (n == 0) {
    DebugOut("CheckPort() detected graceful close\n");
    return -1;
  }
  int e = errno;
  // EAGAIN and EINTR mean nothing has arrived yet, so the result is 0.
  if (WouldBlock(e) || e == EINTR) return 0;
  DebugOut("CheckPort() error: %d\n", e);
  return -1;
}

int ReadAll(int sock, void* buffer, int n, long budget_us) {
  auto* out = static_cast<char*>(buffer);
  int have = 0;
  t_read_all_attempts = 0;
  // The counter is reset first, so n <= 0 leaves ReadAllAttempts at 0.
  if (n <= 0) return n < 0 ? -1 : 0;
  for (;;) {
    ++t_read_all_attempts;
    ssize_t r = recv(sock, out + have, static_cast<size_t>(n - have), MSG_DONTWAIT);
    if (r > 0) {
      have += static_cast<int>(r);
      if (have == n) return n;
    } else if (r == 0) {
      DebugOut("ReadAll() detected graceful close\n");
      return -1;
    } else if (!WouldBlock(errno) && errno != EINTR) {
      DebugOut("ReadAll() error: %d\n", errno);
      return -1;
    }
    if (budget_us <= 0) {
      DebugOut("ReadAll() timeout\n");
      return -1;
    }
    // The budget counts only sleep time. With 250 µs the sleeps are 100, 100 and 50, and the
    // fourth failed attempt then times out.
    long pause = std::min(budget_us, 100L);
    sm_usleep(static_cast<unsigned long>(pause));
    budget_us -= pause;
  }
}

int ReadAllAttempts() { return t_read_all_attempts; }

// Each short send counts as a partial and each EAGAIN as an error; together they are capped at
// 1000, with 1 ms pauses between tries. EINTR retries without counting.
int SendData(int sock, const void* data, int length) {
  constexpr int kMaxNotConnectedRounds = 2501;
  constexpr int kMaxRetries = 1000;
  const auto* bytes = static_cast<const char*>(data);
  int sent = 0;
  int partials = 0;
  int errors = 0;
  int not_connected = 0;
  if (length <= 0) return length < 0 ? -1 : 0;
  for (;;) {
    ssize_t n = send(sock, bytes + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
    if (n == 0) {
      DebugOut("SendData() detected graceful close\n");
      return -1;
    }
    if (n > 0) {
      sent += static_cast<int>(n);
      if (sent < length) ++partials;
    } else if (errno == ENOTCONN) {
      DebugOut("SendData() ENOTCONN\n");
      if (not_connected >= kMaxNotConnectedRounds) {
        DebugOut("SendData() giving up on pending connection\n");
        return -1;
      }
      ++not_connected;
      sm_usleep(1000);
    } else if (WouldBlock(errno)) {
      ++errors;
    } else if (errno != EINTR) {
      DebugOut("SendData() unknown error %d\n", errno);
      return -1;
    }
    if (sent == length) break;
    if (partials + errors >= kMaxRetries) {
      DebugOut("SendData() retries exceeded, partials %d errors %d, giving up with %d out of %d sent\n", partials,
               errors, sent, length);
      return -1;
    }
    sm_usleep(1000);
  }
  if (partials > 0 || errors > 0) DebugOut("SendData() retries: partials %d errors %d\n", partials, errors);
  return length;
}

int CloseSock(int sock) {
  // shutdown ends the connection for the peer even if another descriptor still refers to the
  // socket. The result is always 0.
  if (shutdown(sock, SHUT_RDWR) != 0) DebugOut("shutdown() error: %d \"%s\"\n", errno, strerror(errno));
  if (close(sock) != 0) DebugOut("close() error: %d \"%s\"\n", errno, strerror(errno));
  return 0;
}

// Makes a datagram socket non-blocking and able to broadcast; closes it and
// returns -1 when either fails.
static int FinishDgramSock(int sock) {
  // On failure the socket is closed here, so the caller gets only -1 and has nothing to close.
  if (SetNonBlocking(sock) != 0) {
    DebugOut("error setting non-block mode\n");
    close(sock);
    return -1;
  }
  const int on = 1;
  if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    DebugOut("error enabling broadcast\n");
    close(sock);
    return -1;
  }
  return sock;
}

int GetDgramSock(const char* address, int port) {
  int sock = socket(AF_INET, SOCK_DGRAM | kSockFlags, 0);
  if (sock < 0) {
    DebugOut("error getting socket\n");
    return -1;
  }
  sockaddr_in at{};
  if (!MakeAddress(address, port, &at)) {
    DebugOut("GetDgramSock: can't convert address '%s'\n", Shown(address));
    close(sock);
    return -1;
  }
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &at.sin_addr, text, sizeof text);
  // Logs the address being bound; a null address shows as 0.0.0.0.
  DebugOut("localhost address is %s:%d\n", text, port);
  if (bind(sock, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    int e = errno;
    DebugOut("error %d in bind call: %s\n", e, strerror(e));
    close(sock);
    return -1;
  }
  return FinishDgramSock(sock);
}

int GetDgramSockUnbound() {
  int sock = socket(AF_INET, SOCK_DGRAM | kSockFlags, 0);
  if (sock < 0) {
    DebugOut("error getting socket\n");
    return -1;
  }
  return FinishDgramSock(sock);
}

int SendDgramTo(int sock, uint32_t address, int port, const void* data, int length) {
  return SendDgram("SendDgramTo", sock, address, port, data, length);
}

int SendSubnetDgram(int sock, uint32_t address, int port, const void* data, int length) {
  return SendDgram("SendSubnetDgram", sock, address, port, data, length);
}

int64_t GetClassCSubnetBcast(const char* address) {
  if (address == nullptr) return -1;
  in_addr a{};
  if (inet_pton(AF_INET, address, &a) != 1) return -1;
  return static_cast<int64_t>(htonl(ntohl(a.s_addr) | 0xFFu));
}

int ReadDgram(int sock, void* buffer, int size, uint32_t* sender) {
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t n = recvfrom(sock, buffer, size > 0 ? static_cast<size_t>(size) : 0, MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&from), &len);
  // Returns 0 both when nothing is pending and for an empty datagram.
  if (n < 0) return (WouldBlock(errno) || errno == EINTR) ? 0 : -1;
  if (len > sizeof(sockaddr_in)) DebugOut("ReadDgram overflowing local structure, len = %d\n", static_cast<int>(len));
  // The sender is written only for a non-empty datagram from an IPv4 peer.
  if (n > 0 && sender && from.ss_family == AF_INET) {
    *sender = reinterpret_cast<const sockaddr_in*>(&from)->sin_addr.s_addr;
  }
  return static_cast<int>(n);
}

int GetPeerAddress(int sock, uint32_t* address) {
  if (sock == -1) return -1;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  // -1 for a socket with no peer or a non-IPv4 peer. The address stays in network order.
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return -1;
  if (address) *address = peer.sin_addr.s_addr;
  return 0;
}

char* getMyIpNet(char* buffer) {
  if (buffer == nullptr) return nullptr;
  std::string path = GetSettings().DataFile("subnet");
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return nullptr;
  int a = 0, b = 0, c = 0;
  // Reads the first three dotted integers of the settings' "subnet" data file. Any text after them
  // is ignored.
  int n = fscanf(f, "%d.%d.%d", &a, &b, &c);
  fclose(f);
  if (n != 3) return nullptr;
  DebugOut("getMyIpNet: read %d.%d.%d\n", a, b, c);
  for (int octet : {a, b, c}) {
    if (octet < 0 || octet > 255) return nullptr;
  }
  // At most 12 bytes are written: "255.255.255" is 11 characters plus the NUL.
  snprintf(buffer, 12, "%d.%d.%d", a, b, c);
  return buffer;
}

char* getMyIpAddr(char* buffer) {
  if (buffer == nullptr) return nullptr;
  // Loaded once, so the range check and the printed value use the same number.
  const int module = MyModule.load();
  if (module < 1 || module > 80) return nullptr;
  char prefix[12];
  if (getMyIpNet(prefix) == nullptr) return nullptr;
  snprintf(buffer, kIpTextSize, "%s.%d", prefix, module + 100);
  return buffer;
}
