// The Winsock side of the field tools' system layer, for the technician's
// Windows PC.
#ifdef _WIN32

#include "tools/field_net.h"  // winsock2.h before windows.h

#include <windows.h>
#include <iphlpapi.h>
#include <mswsock.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef SIO_UDP_CONNRESET
// Supplies SIO_UDP_CONNRESET when the headers lack it; NewSocket sends it to every datagram
// socket.
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace fieldnet {

bool Startup(std::string* error) {
  WSADATA data;
  // Requests Winsock 2.2; WSAStartup returns its error directly instead of through
  // WSAGetLastError.
  if (const int err = WSAStartup(MAKEWORD(2, 2), &data); err != 0) {
    *error = "WSAStartup: " + ErrorText(err);
    return false;
  }
  return true;
}

int LastError() { return WSAGetLastError(); }

std::string ErrorText(int error) {
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER, FormatMessageA allocates the text and stores its pointer
  // through the cast argument, so it must be released with LocalFree.
  const DWORD n =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  // A code with no system text becomes "error " followed by its number.
  std::string out = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  // Strips trailing CR, LF, spaces and full stops so the text matches strerror's style: a message
  // ending ".\r\n" loses all three.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return out;
}

Failure Classify(int error) {
  switch (error) {
    case WSAEINTR:
      return Failure::kInterrupted;
    case WSAEWOULDBLOCK:
    case WSAETIMEDOUT:  // a send past SO_SNDTIMEO
      return Failure::kWouldBlock;
    case WSAEINPROGRESS:
      return Failure::kInProgress;
    case WSAECONNRESET:  // the ICMP answer to an earlier datagram
      return Failure::kEarlierRefusal;
    case WSAEADDRNOTAVAIL:
    case WSAEAFNOSUPPORT:
      return Failure::kNoIpv6;
    case WSAEMSGSIZE:
      return Failure::kMessageTooLong;
    default:
      return Failure::kOther;
  }
}

Socket NewSocket(int family, int type) {
  // WSA_FLAG_NO_HANDLE_INHERIT is the Windows match for close-on-exec on the POSIX side.
  const Socket s = WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  // Without it another program may bind the same port and take our traffic.
  SetIntOption(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
  if (type == SOCK_DGRAM) {
    // A refused datagram must not fail the next receive on the socket.
    BOOL off = FALSE;
    DWORD unused = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &unused, nullptr, nullptr);
  }
  return s;
}

void Close(Socket s) { closesocket(s); }

bool SetBlocking(Socket s, bool blocking) {
  // FIONBIO takes 1 for non-blocking, the inverse of the `blocking` parameter.
  u_long non_blocking = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

bool SetIntOption(Socket s, int level, int name, int value) {
  return setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

void SetSendTimeout(Socket s, std::chrono::milliseconds timeout) {
  // Winsock takes SO_SNDTIMEO as a DWORD of milliseconds, not as a timeval.
  const DWORD ms = static_cast<DWORD>(timeout.count());
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

namespace {

// A negative timeout gives null, which select takes as waiting for ever; 1500 ms becomes 1 s and
// 500000 µs.
timeval* Timeout(int timeout_ms, timeval* tv) {
  if (timeout_ms < 0) return nullptr;
  tv->tv_sec = timeout_ms / 1000;
  tv->tv_usec = timeout_ms % 1000 * 1000;
  return tv;
}

}  // namespace

int WaitReadable(const Socket* sockets, int count, int timeout_ms) {
  // Same 1-8 limit as the POSIX side; Winsock ignores select's first argument, hence 0.
  if (count < 1 || count > 8) return -1;
  fd_set read;
  FD_ZERO(&read);
  // A Winsock fd_set is a list of sockets, so bit i of the result follows the socket's position in
  // the array, not its value.
  for (int i = 0; i < count; ++i) FD_SET(sockets[i], &read);
  timeval tv{};
  const int n = select(0, &read, nullptr, nullptr, Timeout(timeout_ms, &tv));
  // select's SOCKET_ERROR becomes -1 and a time-out 0, matching the POSIX return values.
  if (n <= 0) return n < 0 ? -1 : 0;
  int ready = 0;
  for (int i = 0; i < count; ++i)
    if (FD_ISSET(sockets[i], &read)) ready |= 1 << i;
  return ready;
}

int WaitConnected(Socket s, int timeout_ms, bool* timed_out) {
  *timed_out = false;
  // select, not WSAPoll: older Windows never reports a refused connect to WSAPoll.
  fd_set write, failed;
  FD_ZERO(&write);
  FD_ZERO(&failed);
  FD_SET(s, &write);
  FD_SET(s, &failed);
  timeval tv{};
  const int n = select(0, nullptr, &write, &failed, Timeout(timeout_ms, &tv));
  if (n == 0) {
    *timed_out = true;
    return 0;
  }
  if (n < 0) return WSAGetLastError();
  int err = 0;
  int len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return WSAGetLastError();
  // A failed connect shows in the exception set; if SO_ERROR reads 0 the failure is still
  // reported, as WSAECONNREFUSED.
  if (err == 0 && FD_ISSET(s, &failed)) err = WSAECONNREFUSED;
  return err;
}

long ReceiveFrom(Socket s, char* buffer, std::size_t size, sockaddr_storage* from, SockLen* length) {
  const int n = recvfrom(s, buffer, static_cast<int>(size), 0, reinterpret_cast<sockaddr*>(from), length);
  // Winsock fails a datagram longer than the buffer but fills the buffer
  // and the sender's address: the same as a cut datagram elsewhere.
  if (n == SOCKET_ERROR && WSAGetLastError() == WSAEMSGSIZE) return static_cast<long>(size);
  return n;
}

long SendTo(Socket s, const char* data, std::size_t size, const sockaddr_storage& to, SockLen length) {
  return sendto(s, data, static_cast<int>(size), 0, reinterpret_cast<const sockaddr*>(&to), length);
}

long Send(Socket s, const char* data, std::size_t size) { return send(s, data, static_cast<int>(size), 0); }

long Receive(Socket s, char* buffer, std::size_t size) { return recv(s, buffer, static_cast<int>(size), 0); }

std::vector<sockaddr_storage> LocalAddresses() {
  std::vector<sockaddr_storage> out;
  // Starts at 16 KiB. On ERROR_BUFFER_OVERFLOW, GetAdaptersAddresses writes the needed size into
  // `size`, so the next of at most three tries resizes to it.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && result == ERROR_BUFFER_OVERFLOW; ++tries) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                  nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // Any other failure, or a third overflow, gives an empty list.
  if (result != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
      sockaddr_storage copy{};
      // Copies only the family's own size into the zeroed storage, so the bytes past it stay zero.
      std::memcpy(&copy, sa, sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      out.push_back(copy);
    }
  }
  return out;
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  // localtime_s takes its arguments in the reverse order of localtime_r.
  localtime_s(&tm, &t);
  return tm;
}

bool ReadWholeFile(const std::string& path, std::string* content, std::string* error) {
  // The path as typed on this PC: the console's code page, as the C library reads it.
  errno = 0;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = std::strerror(errno);
    return false;
  }
  content->clear();
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content->append(buf, n);
  const bool failed = std::ferror(f) != 0;
  if (failed) *error = std::strerror(errno);
  std::fclose(f);
  return !failed;
}

// A loopback datagram socket that talks to itself: Winsock waits only on
// sockets.
Waker::Waker() {
  const Socket s = NewSocket(AF_INET, SOCK_DGRAM);
  if (s == kNoSocket) return;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof self;
  // Any failed step leaves fd_ as kNoSocket, which ok() reports.
  if (bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&self), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 || !SetBlocking(s, false)) {
    closesocket(s);
    return;
  }
  fd_ = s;
}

Waker::~Waker() {
  if (fd_ != kNoSocket) closesocket(fd_);
}

void Waker::Notify() {
  const char one = 1;
  // Each Notify queues one one-byte datagram, and the send result is not checked.
  send(fd_, &one, 1, 0);
}

void Waker::Clear() {
  char buf[64];
  // Each Notify leaves its own datagram, so Clear drains them all until the non-blocking recv
  // finds none.
  while (recv(fd_, buf, sizeof buf, 0) > 0) {
  }
}

namespace {

// Set by StopRequest::Start and read by OnConsoleEvent, which the system runs on a thread of its
// own.
Waker* g_stop = nullptr;
// A manual-reset event, signalled by ~StopRequest, that OnConsoleEvent waits on for close, logoff
// and shutdown events.
HANDLE g_finished = nullptr;

// Every event first wakes the stop socket. Returning TRUE for Ctrl-C and Ctrl-Break keeps the
// process running, so the main loop can stop on its own.
BOOL WINAPI OnConsoleEvent(DWORD kind) {
  if (g_stop != nullptr) g_stop->Notify();
  if (kind == CTRL_C_EVENT || kind == CTRL_BREAK_EVENT) return TRUE;
  // A closed window, a logoff or a shutdown ends the process as this
  // returns: give the program its few seconds to withdraw what it announced.
  if (g_finished != nullptr) WaitForSingleObject(g_finished, 4000);
  return TRUE;
}

}  // namespace

StopRequest::~StopRequest() {
  // main declares the StopRequest before its other objects, so it is destroyed after them, and a
  // handler waiting on the event is released only then.
  if (g_finished != nullptr) SetEvent(g_finished);
}

bool StopRequest::Start(std::string* error) {
  // A Waker whose constructor failed has nothing to wake, so Start fails before installing the
  // handler.
  if (!waker_.ok()) {
    *error = "stop request: " + ErrorText(WSAGetLastError());
    return false;
  }
  g_finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Set before the handler is installed, so a registered handler never finds it null.
  g_stop = &waker_;
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    *error = "SetConsoleCtrlHandler: " + ErrorText(static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

Socket StopRequest::socket() const { return waker_.socket(); }

}  // namespace fieldnet

#endif  // _WIN32
