// The field tools' one view of the operating system: sockets and waiting on
// them, the console's stop request, local time, files and this host's own
// addresses. The tools' logic is written once against it; field_net_posix.cc
// is the Linux side, field_net_win.cc the Winsock side for the technician's
// Windows PC.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace fieldnet {

#ifdef _WIN32
using Socket = SOCKET;
using SockLen = int;
#else
using Socket = int;
using SockLen = socklen_t;
#endif
inline constexpr Socket kNoSocket = static_cast<Socket>(-1);

// Once, before the first socket (Winsock's start-up).
bool Startup(std::string* error);
// The last socket or file call's error code, and its text.
int LastError();
std::string ErrorText(int error);

// What a failed call's error code means to its caller.
enum class Failure {
  kInterrupted,     // try again
  kWouldBlock,      // non-blocking call not done yet, or a send time-out
  kInProgress,      // non-blocking connect under way
  kEarlierRefusal,  // a datagram sent earlier was refused: not this receive's fault
  kNoIpv6,          // this host has no IPv6
  kMessageTooLong,  // the datagram was longer than the buffer
  kOther,
};
Failure Classify(int error);

// Close-on-exec, and on Windows no one else may bind the same port.
Socket NewSocket(int family, int type);
void Close(Socket s);
bool SetBlocking(Socket s, bool blocking);
bool SetIntOption(Socket s, int level, int name, int value);
void SetSendTimeout(Socket s, std::chrono::milliseconds timeout);

// Waits until one of `count` sockets is readable (or closed, or in error);
// returns a bit per ready socket, 0 on time-out, -1 on error. A negative
// timeout waits for ever.
int WaitReadable(const Socket* sockets, int count, int timeout_ms);
// After a non-blocking connect: 0 when connected, else the error code;
// *timed_out when the time ran out first.
int WaitConnected(Socket s, int timeout_ms, bool* timed_out);

// One datagram; one longer than `size` comes as its first `size` bytes.
// -1 with LastError() on failure.
long ReceiveFrom(Socket s, char* buffer, std::size_t size, sockaddr_storage* from, SockLen* length);
long SendTo(Socket s, const char* data, std::size_t size, const sockaddr_storage& to, SockLen length);
// A peer that went away is an error here, never a signal.
long Send(Socket s, const char* data, std::size_t size);
long Receive(Socket s, char* buffer, std::size_t size);

// Every address of this host's interfaces.
std::vector<sockaddr_storage> LocalAddresses();
std::tm LocalTime(std::time_t t);
// The whole file; false with the reason in *error.
bool ReadWholeFile(const std::string& path, std::string* content, std::string* error);

// Lets one thread wake another that waits in WaitReadable: socket() turns
// readable at Notify() and stays so until Clear().
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return fd_ != kNoSocket; }
  Socket socket() const { return fd_; }
  void Notify();
  void Clear();

 private:
  Socket fd_ = kNoSocket;
};

// The console's request to stop: the interrupt and terminate signals on
// Linux; Ctrl-C, Ctrl-Break and a closed console window on Windows. Start
// it before any thread: socket() turns readable at the request.
class StopRequest {
 public:
  StopRequest() = default;
  ~StopRequest();  // a closing window waits for this before the process ends
  StopRequest(const StopRequest&) = delete;
  StopRequest& operator=(const StopRequest&) = delete;
  bool Start(std::string* error);
  Socket socket() const;

 private:
#ifdef _WIN32
  Waker waker_;
#else
  int fd_ = -1;
#endif
};

}  // namespace fieldnet
