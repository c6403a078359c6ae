// modflash: loads new firmware into first-generation network modules through
// the two forms of their built-in web server (reset, multipart upload).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/field_net.h"

namespace modflash {

inline constexpr int kGateSlots = 20;
inline constexpr std::size_t kPieceSize = 256;
inline constexpr int kAttempts = 3;
// 29 dashes and the tag; the Content-Type header names it without the first two.
inline constexpr std::string_view kBoundary = "-----------------------------7d56c123022e";
static_assert(kBoundary.size() == 41);

// Firmware file of a module type, or nullptr for a type without one.
const char* FirmwareFile(int type);

struct Target {
  std::string address;  // dotted IPv4
  int type = 0;
  int number = 0;
};

// One ip:type:number argument: the target, or the line that rejects it.
struct ParsedArgument {
  std::optional<Target> target;
  std::string error;  // printed as is (ends with a line feed)
};
ParsedArgument ParseTarget(std::string_view arg);

// The whole command line after the program name.
struct CommandLine {
  std::string rom_path = ".";
  std::vector<std::string> targets;
  std::string error;  // non-empty: print it and the usage, status 1
  bool help = false;  // -h, -help, --help: the usage alone, status 0
};
CommandLine ParseCommandLine(const std::vector<std::string>& args);
extern const std::string kUsage;

// Request texts, built exactly as the modules' forms expect them.
std::string ResetRequest(std::string_view address, bool downloader);
std::string UploadBody(std::string_view firmware_path, std::string_view firmware);
std::string UploadHeader(std::string_view address, std::size_t body_length);
// The status line of an answer that refuses the upload ("HTTP/1.x" 4xx or
// 5xx), or nothing: no answer or any other answer counts as taken.
std::optional<std::string> RefusalLine(std::string_view answer);
// "1m23.456789s", "45.2s", "0.09s": no zero leading unit, at most six
// decimals, no trailing zero.
std::string FormatDuration(std::chrono::nanoseconds d);
std::string JoinPath(const std::string& folder, const std::string& file);

// Sockets, clock, sleeps, files and console. The real one talks to port 80;
// tests override the clock and sleeps, or watch the writes.
class Io {
 public:
  virtual ~Io() = default;
  using Socket = fieldnet::Socket;
  // A connected socket, or kNoSocket with the reason in *error.
  virtual Socket Connect(const std::string& address, std::chrono::milliseconds timeout, std::string* error);
  virtual void NoDelay(Socket fd);
  // Writes every byte; false with the reason in *error.
  virtual bool Write(Socket fd, std::string_view data, std::string* error);
  // One read of at most `max` bytes; "" on time-out, close or error.
  virtual std::string ReadOnce(Socket fd, std::size_t max, std::chrono::milliseconds deadline);
  virtual void Close(Socket fd);
  virtual void Sleep(std::chrono::nanoseconds d);
  virtual std::chrono::nanoseconds Now();
  virtual bool ReadFile(const std::string& path, std::string* content, std::string* error);
  // Whole text, written at once so concurrent lines never interleave.
  virtual void Print(const std::string& text);
  // Blocks until a line or the end of input.
  virtual void WaitForEnter();

  int port = 80;
  std::chrono::milliseconds send_timeout{30000};

 private:
  std::mutex print_mutex_;
};

// A counting gate: at most `slots` holders at once.
class Gate {
 public:
  explicit Gate(int slots) : free_(slots) {}
  void Take();
  void Give();

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  int free_;
};

class Upgrader {
 public:
  Upgrader(Io& io, std::string rom_path) : io_(io), rom_path_(std::move(rom_path)) {}
  // Sends one reset form; errors only when the connection fails.
  bool ResetModule(const std::string& address, bool downloader, int number, std::string* error);
  // One upload attempt of `firmware` read from `path`.
  bool DownloadRom(const std::string& address, int number, const std::string& path, const std::string& firmware);
  // The whole upgrade of one module; false when it ends in the error list.
  bool UpgradeModule(const Target& target);
  // Every target line by line, then the report; returns the exit status.
  int Run(const std::vector<std::string>& targets, int gate_slots = kGateSlots);

 private:
  Io& io_;
  std::string rom_path_;
};

// The program: status 0 when every argument was valid and every module updated.
int Main(Io& io, const std::vector<std::string>& args);

}  // namespace modflash
