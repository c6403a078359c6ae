// IPv4 socket functions of the server's polling threads, and the addresses
// of the modules. Every socket made here is non-blocking and every call
// returns at once or after a bounded wait.
//
// Addresses: dotted text into the functions that create sockets; 32-bit
// values in network byte order into and out of the datagram functions
// (CheckForConnect alone hands the peer back in host order).
#pragma once

#include <cstdint>

// Stream sockets.

// Starts a connect to address:port. The socket (connect done or in
// progress), or -1.
int StartClientSock(const char* address, int port);
// Polls a started connect: 1 while pending, 0 when connected, -1 when it
// failed (refused, unreachable, ...; the socket is then closed).
int FinalizeClientSock(int sock);
// Keep-alive on with 3 probes, idle_ms / 1000 s idle and interval_ms / 1000 s
// between probes. 0, or -1 when an option fails.
int EnableSockKeepAlive(int sock, int idle_ms, int interval_ms);
// Listening socket (address NULL = any) with a backlog of 50, or -1.
int GetServerSock(const char* address, int port);
// Accepts one pending connection: the new socket (also stored in *sock) with
// the peer's address (host order) and port; -1 when none is pending.
int CheckForConnect(int listen_sock, uint32_t* peer_address, int* peer_port, int* sock);
// One non-blocking receive: the byte count, 0 when nothing is pending, -1
// when the peer closed or on error.
int CheckPort(int sock, void* buffer, int size);
// Receives exactly n bytes within a budget of microseconds spent sleeping
// between attempts. n, or -1 (time-out, close or error).
int ReadAll(int sock, void* buffer, int n, long budget_us);
// Receive attempts made by the calling thread's last ReadAll.
int ReadAllAttempts();
// Sends the whole buffer, retrying a bounded number of times. The length, or
// -1.
int SendData(int sock, const void* data, int length);
// Shuts both directions down and closes; failures are only logged. 0.
int CloseSock(int sock);

// Datagram sockets.

// Socket bound to address:port (address NULL = any), broadcast enabled; -1.
int GetDgramSock(const char* address, int port);
// Unbound socket, broadcast enabled; -1.
int GetDgramSockUnbound();
// One datagram to address (network order):port. The byte count, or -1.
int SendDgramTo(int sock, uint32_t address, int port, const void* data, int length);
// The same for a broadcast address.
int SendSubnetDgram(int sock, uint32_t address, int port, const void* data, int length);
// The address with its last octet set to 255, in network order; -1 for NULL
// or an address that does not convert.
int64_t GetClassCSubnetBcast(const char* address);
// Receives one datagram: its length (sender stored, network order, when the
// length is positive), 0 when nothing is pending, -1 on error.
int ReadDgram(int sock, void* buffer, int size, uint32_t* sender);
// The peer's address (network order) of a connected socket: 0, or -1.
int GetPeerAddress(int sock, uint32_t* address);

// Module addresses. Module n (1-80) is prefix.(n + 100).

// Room for a dotted IPv4 address and its NUL.
constexpr int kIpTextSize = 16;

// Writes the network prefix of the subnet file ("%d.%d.%d") into buffer (at
// least 12 bytes) and returns it; NULL when the file is missing, holds fewer
// than three numbers or an octet outside 0-255.
char* getMyIpNet(char* buffer);
// Writes this module's address (prefix.MyModule+100) into buffer (at least
// kIpTextSize bytes) and returns it; NULL without a prefix or when MyModule
// is outside 1-80.
char* getMyIpAddr(char* buffer);
