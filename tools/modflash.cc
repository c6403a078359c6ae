/*
 * Checks the command line and each ip:type:number target, builds the reset and multipart upload
 * requests byte for byte, and upgrades every module through its web forms. Main turns the
 * arguments into a CommandLine. Upgrader::Run checks every target before any thread starts, then
 * runs one thread per valid target, and a Gate lets at most gate_slots of them upgrade at once.
 * Each upgrade reads the firmware file, then repeats a downloader reset and a paced upload up to
 * kAttempts times, and ends with a normal reset. All sockets, sleeps, clock reads and console
 * output go through the virtual Io, so tests can replace any of them.
 */
#include "tools/modflash.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace modflash {

namespace {

// kTypeFiles feeds FirmwareFile, KnownTypes and TypeLines, so a new row changes the type check,
// its error text and the usage together.
struct TypeFile {
  int type;
  const char* file;
};
constexpr TypeFile kTypeFiles[] = {{453, "dq720.r0"}, {455, "dq722.r0"}, {456, "dq729.r0"}};

// The first snprintf only measures. The string then gets exactly n chars, and the second call is
// given size()+1 because snprintf also writes the closing '\0' into the string's own terminator
// slot. A negative result gives an empty string.
std::string Format(const char* fmt, auto... args) {
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

// Decimal digits only, and small enough for an int.
std::optional<int> Decimal(std::string_view text) {
  // Nine digits at most keeps the value at or below 999,999,999, under INT_MAX, so the loop cannot
  // overflow. Empty text, signs and spaces are rejected, so "-1" fails on its '-'.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// "  (module types: 453, 455, 456)", from the table.
std::string KnownTypes() {
  std::string out = "  (module types:";
  for (const auto& t : kTypeFiles) out += Format(" %d,", t.type);
  // This swaps the last entry's trailing comma for the bracket: " 453, 455, 456," becomes " 453,
  // 455, 456)". It needs a non-empty table.
  out.back() = ')';
  return out + "\n";
}

// The usage's lines of types and their files, from the table.
std::string TypeLines() {
  std::string out;
  for (const auto& t : kTypeFiles) out += Format("  %d %s\n", t.type, t.file);
  return out;
}

// inet_pton with AF_INET takes only a full dotted quad, so a short form such as "127.1" is
// rejected.
bool DottedIpv4(const std::string& text) {
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

}  // namespace

// This is a linear search of the table. ParseTarget rejects any type that gives nullptr here, so
// later callers pass the result on unchecked.
const char* FirmwareFile(int type) {
  for (const auto& t : kTypeFiles)
    if (t.type == type) return t.file;
  return nullptr;
}

// The example shows a folder as this PC writes one.
const std::string kUsage = std::string(
                               "Usage: modflash -p <rompath> <ip:type:number> [ip:type:number ...]\n"
#ifdef _WIN32
                               "Example: modflash -p C:\\firmware {ip addr}:455:1 {ip addr}:453:0\n"
#else
                               "Example: modflash -p /firmware {ip addr}:455:1 {ip addr}:453:0\n"
#endif
                               "Module types and the firmware file each needs in the -p folder:\n") +
                           TypeLines() + "-h, --help: this text\n";

// The argument is split on every colon and empty fields are kept, so "a::1" has an empty type and
// "a:455:1:2" has four parts. The checks run in this order: count, type, number, known type,
// address. Only the first failure is reported, so "mod5:457:1" reports the unknown type, not the
// address.
ParsedArgument ParseTarget(std::string_view arg) {
  ParsedArgument out;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = arg.find(':', start);
    // When no colon is left, npos takes the rest of the text as the last field.
    parts.emplace_back(arg.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // The string_view is copied so that %s gets null-terminated text.
  const std::string whole(arg);
  if (parts.size() != 3) {
    out.error = Format("Invalid arg: %s (expected ip:type:number)\n", whole.c_str());
    return out;
  }
  const auto type = Decimal(parts[1]);
  if (!type) {
    out.error = Format("Invalid type: %s\n", parts[1].c_str());
    return out;
  }
  const auto number = Decimal(parts[2]);
  if (!number) {
    out.error = Format("Invalid module number: %s\n", parts[2].c_str());
    return out;
  }
  if (FirmwareFile(*type) == nullptr) {
    out.error = Format("Unknown module type: %d\n%s", *type, KnownTypes().c_str());
    return out;
  }
  // Only a literal address: a name would be looked up on the network.
  if (!DottedIpv4(parts[0])) {
    out.error = Format("Invalid address: %s\n", parts[0].c_str());
    return out;
  }
  out.target = Target{parts[0], *type, *number};
  return out;
}

// Flags end at "--" or at the first argument that does not start with '-'. Everything after that
// is a target, even a later "-p". One dash and two dashes are treated alike, a repeated -p keeps
// its last value, and "=" splits a value off the name.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    // A lone "-" is shorter than two characters, so it ends the flags and becomes a target.
    if (a.size() < 2 || a[0] != '-') break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Help returns at once, before any later argument is looked at. "-h=1" skips this branch and
    // is rejected below with the whole original text.
    if ((name == "h" || name == "help") && !value) {
      cl.help = true;
      return cl;
    }
    if (name != "p") {
      cl.error = "flag provided but not defined: " + a;
      return cl;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        cl.error = "flag needs an argument: -p";
        return cl;
      }
      // The next argument is taken as the folder even when it starts with '-'.
      value = args[++i];
    }
    cl.rom_path = *value;
  }
  // At this point i is the index of the first target, or args.size() when there is none.
  cl.targets.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return cl;
}

// The downloader reset posts to /download.htm and the normal reset to /dnldstat.htm.
// Content-Length is taken from the body, giving 21 and 12 here, and the module closes the
// connection after answering.
std::string ResetRequest(std::string_view address, bool downloader) {
  const char* path = downloader ? "/download.htm" : "/dnldstat.htm";
  const std::string body = downloader ? "RESET=STAGE1USENETCFG" : "RESET=NORMAL";
  const std::string host(address);
  return Format(
      "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
      "%zu\r\nConnection: close\r\n\r\n%s",
      path, host.c_str(), body.size(), body.c_str());
}

// The body has two form parts, REDIRECT and HTTPFILE, each opened by kBoundary with its leading
// dashes, and a closing delimiter ending in "--". The firmware bytes go in raw, CRLF included, and
// the filename is the local path as given. The extra 400 reserved bytes cover the framing.
std::string UploadBody(std::string_view firmware_path, std::string_view firmware) {
  std::string body;
  body.reserve(firmware.size() + 400);
  body.append(kBoundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"REDIRECT\"\r\n\r\n");
  body.append("dnldstat.htm\r\n");
  body.append(kBoundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"HTTPFILE\"; filename=\"").append(firmware_path).append("\"\r\n");
  body.append("Content-Type: application/octet-stream\r\n\r\n");
  body.append(firmware).append("\r\n");
  body.append(kBoundary).append("--\r\n");
  return body;
}

// body_length must be the size of UploadBody's result. The boundary parameter drops kBoundary's
// first two dashes because each delimiter line in the body is "--" followed by the parameter.
std::string UploadHeader(std::string_view address, std::size_t body_length) {
  const std::string host(address);
  const std::string boundary(kBoundary.substr(2));
  return Format(
      "POST /download.htm?D HTTP/1.1\r\nAccept: */*\r\nReferer: http://%s/download.htm?D\r\nContent-Type: "
      "multipart/form-data; boundary=%s\r\nHost: %s\r\nContent-Length: %zu\r\nConnection: "
      "Keep-Alive\r\nCache-Control: no-cache\r\n\r\n",
      host.c_str(), boundary.c_str(), host.c_str(), body_length);
}

std::optional<std::string> RefusalLine(std::string_view answer) {
  // "HTTP/1.x SSS ..." with SSS from 400 to 599.
  constexpr std::string_view kVersion = "HTTP/1.";
  if (answer.size() < 12 || answer.substr(0, kVersion.size()) != kVersion) return std::nullopt;
  if (answer[7] < '0' || answer[7] > '9' || answer[8] != ' ') return std::nullopt;
  for (int i = 9; i < 12; ++i)
    if (answer[i] < '0' || answer[i] > '9') return std::nullopt;
  if (answer[9] != '4' && answer[9] != '5') return std::nullopt;
  if (answer.size() > 12 && answer[12] != ' ' && answer[12] != '\r' && answer[12] != '\n') return std::nullopt;
  std::string line;
  for (char c : answer) {
    if (c == '\r' || c == '\n' || line.size() >= 200) break;
    // The line goes to the technician's console: no control characters.
    const auto u = static_cast<unsigned char>(c);
    line.push_back(u < 0x20 || u == 0x7f ? '?' : c);
  }
  return line;
}

// Precision is cut to whole microseconds, so 1,000,000,999 ns prints "1s". The minutes show
// whenever the hours do, which gives "1h0m5s". The fraction is printed as six digits and its
// trailing zeros removed: 45.2 s has 200000 µs, which gives "200000" and then "2".
std::string FormatDuration(std::chrono::nanoseconds d) {
  std::string out;
  long long us = d.count() / 1000;
  if (us < 0) {
    out = "-";
    us = -us;
  }
  const long long hours = us / 3'600'000'000LL;
  const long long minutes = us / 60'000'000LL % 60;
  const long long seconds = us / 1'000'000LL % 60;
  const long long micros = us % 1'000'000LL;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += std::to_string(seconds);
  if (micros > 0) {
    std::string frac = Format("%06lld", micros);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "s";
}

// lexically_normal drops a "." folder and merges doubled separators: "." with "dq722.r0" gives
// "dq722.r0", and "/fw/" gives "/fw/dq722.r0". An empty folder returns the file name alone.
std::string JoinPath(const std::string& folder, const std::string& file) {
  if (folder.empty()) return file;
  // A share (\\server\share\fw) keeps its two leading separators: the
  // library's tidying drops one, which points at the current drive instead.
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  // This branch runs only where backslash is the preferred separator. The share's body is
  // normalized alone and then gets its two backslashes back.
  if (std::filesystem::path::preferred_separator == '\\' && folder.size() > 2 && separator(folder[0]) &&
      separator(folder[1]))
    return "\\\\" + (std::filesystem::path(folder.substr(2)) / file).lexically_normal().string();
  return (std::filesystem::path(folder) / file).lexically_normal().string();
}

// ---- the real layer ----

Io::Socket Io::Connect(const std::string& address, std::chrono::milliseconds timeout, std::string* error) {
  using namespace fieldnet;
  // Every error message starts with "connect <address>:<port>: ", which the upgrade prints after
  // "TCP Error: ".
  const std::string where = "connect " + address + ":" + std::to_string(port) + ": ";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    *error = where + "invalid address";
    return kNoSocket;
  }
  // The socket is non-blocking while it connects, so the wait can be limited to the given timeout.
  const Socket fd = NewSocket(AF_INET, SOCK_STREAM);
  if (fd == kNoSocket || !SetBlocking(fd, false)) {
    *error = where + ErrorText(LastError());
    if (fd != kNoSocket) fieldnet::Close(fd);
    return kNoSocket;
  }
  int err = 0;
  // An immediate failure other than in progress or would block keeps its error code in err, and
  // the check below rejects it. After a wait, err holds WaitConnected's result, so zero means
  // connected.
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    err = LastError();
    const Failure f = Classify(err);
    if (f == Failure::kInProgress || f == Failure::kWouldBlock) {
      bool timed_out = false;
      err = WaitConnected(fd, static_cast<int>(timeout.count()), &timed_out);
      if (timed_out) {
        fieldnet::Close(fd);
        *error = where + "i/o timeout";
        return kNoSocket;
      }
    }
  }
  if (err != 0) {
    fieldnet::Close(fd);
    *error = where + ErrorText(err);
    return kNoSocket;
  }
  // Blocking mode is restored for the writes. The send timeout then limits each blocked send, and
  // Write reports that case as "i/o timeout".
  SetBlocking(fd, true);
  // A module that stops reading must not hold its task for ever.
  SetSendTimeout(fd, send_timeout);
  return fd;
}

// Disabling Nagle's algorithm lets each small paced piece leave at once instead of being merged
// with the next one.
void Io::NoDelay(Socket fd) { fieldnet::SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1); }

// A partial send only moves the view forward, and an interrupted send is retried. Any other
// failure stops the write and leaves its reason in *error.
bool Io::Write(Socket fd, std::string_view data, std::string* error) {
  using namespace fieldnet;
  while (!data.empty()) {
    // A module closing mid-upload is an error, not the end of the program.
    const long n = Send(fd, data.data(), data.size());
    if (n < 0) {
      const int err = LastError();
      const Failure f = Classify(err);
      if (f == Failure::kInterrupted) continue;
      *error = f == Failure::kWouldBlock ? "write: i/o timeout" : "write: " + ErrorText(err);
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// There is one wait of up to the deadline and then one receive. A time-out, an error or a closed
// connection all give "", and an answer that arrives in several segments gives only its first
// part.
std::string Io::ReadOnce(Socket fd, std::size_t max, std::chrono::milliseconds deadline) {
  if (fieldnet::WaitReadable(&fd, 1, static_cast<int>(deadline.count())) <= 0) return "";
  std::string buf(max, '\0');
  const long got = fieldnet::Receive(fd, buf.data(), max);
  buf.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return buf;
}

void Io::Close(Socket fd) { fieldnet::Close(fd); }

void Io::Sleep(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

// steady_clock is used so that the upload durations are not affected by changes to the wall clock.
std::chrono::nanoseconds Io::Now() { return std::chrono::steady_clock::now().time_since_epoch(); }

bool Io::ReadFile(const std::string& path, std::string* content, std::string* error) {
  return fieldnet::ReadWholeFile(path, content, error);
}

// The lock keeps the text of concurrent upgrades whole, and the flush makes progress lines appear
// at once.
void Io::Print(const std::string& text) {
  std::lock_guard<std::mutex> lock(print_mutex_);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// This reads up to a newline, or returns at end of input, so a closed stdin does not block.
void Io::WaitForEnter() {
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
  }
}

// ---- the upgrade ----

void Gate::Take() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate re-checks after spurious wake-ups, and the free count never goes below zero.
  freed_.wait(lock, [this] { return free_ > 0; });
  --free_;
}

void Gate::Give() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++free_;
  }
  // The waiter is woken after the lock is released, so it can take the mutex at once.
  freed_.notify_one();
}

// A failed write and an empty answer are both ignored: the reset counts as done once the
// connection is made. Up to 1024 bytes of answer, waited for 2 s, are printed as received.
bool Upgrader::ResetModule(const std::string& address, bool downloader, int number, std::string* error) {
  const Io::Socket fd = io_.Connect(address, std::chrono::seconds(5), error);
  if (fd == fieldnet::kNoSocket) return false;
  std::string ignored;
  io_.Write(fd, ResetRequest(address, downloader), &ignored);
  const std::string answer = io_.ReadOnce(fd, 1024, std::chrono::seconds(2));
  if (!answer.empty()) io_.Print(Format("[%d] Response: %s\n", number, answer.c_str()));
  io_.Close(fd);
  return true;
}

// body is never empty because of its framing, so the percentage division below is safe. With a
// 10,000-byte body there are 40 pieces: 39 of 256 bytes and a last one of 16.
bool Upgrader::DownloadRom(const std::string& address, int number, const std::string& path,
                           const std::string& firmware) {
  const std::string body = UploadBody(path, firmware);
  std::string error;
  const Io::Socket fd = io_.Connect(address, std::chrono::seconds(10), &error);
  if (fd == fieldnet::kNoSocket) {
    io_.Print(Format("[%d] TCP Error: %s\n", number, error.c_str()));
    return false;
  }
  io_.NoDelay(fd);
  // The header goes alone: the module's server reads it before the body.
  io_.Write(fd, UploadHeader(address, body.size()), &error);
  // The clock starts after the header pause, so the reported duration covers only the paced pieces
  // and the final read.
  io_.Sleep(std::chrono::milliseconds(50));
  const auto start = io_.Now();
  const std::size_t pieces = (body.size() + kPieceSize - 1) / kPieceSize;
  for (std::size_t i = 0; i < pieces; ++i) {
    const std::size_t offset = i * kPieceSize;
    const std::string_view piece = std::string_view(body).substr(offset, kPieceSize);
    if (!io_.Write(fd, piece, &error)) {
      io_.Print(Format("[%d] Upload error: %s\n", number, error.c_str()));
      io_.Close(fd);
      return false;
    }
    // Progress is printed for the first piece, every 25th piece and the last one. With 40 pieces
    // that is i = 0, 25 and 39: 256, 6656 (66%, by integer division) and 10000 bytes.
    if (i == 0 || i % 25 == 0 || i + 1 == pieces) {
      const std::size_t sent = offset + piece.size();
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(io_.Now() - start);
      io_.Print(Format("[%d] %zu/%zu bytes (%d%%) in %lld seconds\n", number, sent, body.size(),
                       static_cast<int>(sent * 100 / body.size()), static_cast<long long>(elapsed.count())));
    }
    // A 40 ms gap follows every piece, the last one too. This caps the rate at 256 bytes per 40
    // ms, or 6,400 bytes/s, and 40 gaps add up to the 1.6 s reported.
    io_.Sleep(std::chrono::milliseconds(40));
  }
  // Only an answer with status 4xx or 5xx fails the attempt. No answer within 30 s, or any other
  // status, counts as success.
  const std::string answer = io_.ReadOnce(fd, 4096, std::chrono::seconds(30));
  if (const auto refused = RefusalLine(answer)) {
    io_.Print(Format("[%d] Upload refused: %s\n", number, refused->c_str()));
    io_.Close(fd);
    return false;
  }
  io_.Print(Format("[%d] Downloaded in %s\n", number, FormatDuration(io_.Now() - start).c_str()));
  io_.Close(fd);
  return true;
}

// The type has already been checked by ParseTarget, so FirmwareFile is not null here.
bool Upgrader::UpgradeModule(const Target& target) {
  const int n = target.number;
  io_.Print(Format("[%d] Starting Upgrade\n", n));
  // The file is read before the module is touched: a wrong folder must not
  // leave every module waiting in its downloader.
  const std::string path = JoinPath(rom_path_, FirmwareFile(target.type));
  std::string firmware, error;
  if (!io_.ReadFile(path, &firmware, &error) || firmware.empty()) {
    // A file that reads fine but is empty has no error text, so one is supplied here.
    if (error.empty()) error = "file is empty";
    io_.Print(Format("[%d] Cannot read firmware %s: %s\n", n, path.c_str(), error.c_str()));
    return false;
  }
  bool done = false;
  // Each attempt sends a downloader reset, waits 5 s, then uploads. A failed reset is printed, but
  // the upload is still tried. "Retry n" is printed after every failed attempt, the last one too,
  // so a module that never succeeds shows Retry 1 to 3.
  for (int attempt = 1; attempt <= kAttempts && !done; ++attempt) {
    if (!ResetModule(target.address, true, n, &error)) io_.Print(Format("[%d] Reset error: %s\n", n, error.c_str()));
    io_.Sleep(std::chrono::seconds(5));
    done = DownloadRom(target.address, n, path, firmware);
    if (!done) {
      io_.Print(Format("[%d] Retry %d\n", n, attempt));
      io_.Sleep(std::chrono::seconds(5));
    }
  }
  if (!done) return false;
  io_.Sleep(std::chrono::seconds(5));
  // The result of the normal reset is ignored: once the upload is taken, the module counts as
  // upgraded.
  ResetModule(target.address, false, n, &error);
  io_.Print(Format("[%d] Done\n", n));
  return true;
}

int Upgrader::Run(const std::vector<std::string>& targets, int gate_slots) {
  Gate gate(gate_slots);
  // The same command line gives the same report, whichever upgrade ends
  // first: every argument is checked before any upgrade starts, and the
  // list holds the argument errors in argument order, then the failed
  // modules in argument order. Each task writes only its own entry.
  std::vector<std::string> errors;
  // A slot per argument index keeps each valid target in its argument position.
  std::vector<std::optional<Target>> valid(targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    ParsedArgument parsed = ParseTarget(targets[i]);
    if (parsed.target) {
      valid[i] = std::move(parsed.target);
      continue;
    }
    io_.Print(parsed.error);
    errors.push_back("ERROR: invalid argument " + targets[i]);
  }
  std::vector<std::optional<int>> failed(targets.size());  // module number of a failed upgrade
  std::vector<std::thread> tasks;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (!valid[i]) continue;
    // Every thread is created at once, but each one waits at the gate before it prints a line. The
    // gate is held for the whole upgrade, 5 s waits included. Each thread writes only failed[i],
    // and the join below comes before any read, so no lock is needed.
    tasks.emplace_back([this, &gate, &failed, i, target = *valid[i]] {
      gate.Take();
      if (!UpgradeModule(target)) failed[i] = target.number;
      gate.Give();
    });
  }
  for (auto& t : tasks) t.join();
  for (const auto& number : failed)
    if (number) errors.push_back(Format("ERROR: failure to download to module %d", *number));
  std::string report = "\n";
  if (errors.empty()) report += "All modules updated.\n";
  for (const auto& e : errors) report += e + "\n";
  report += "\nPress Enter or close window...";
  io_.Print(report);
  // The wait for Enter happens after every run that got past the argument checks, even when each
  // argument was rejected.
  io_.WaitForEnter();
  return errors.empty() ? 0 : 1;
}

// Help is checked before the error, so "-h" wins over a bad flag that follows it. With no targets
// the usage is printed with status 1, and Run, with its prompt and Enter wait, is never reached.
int Main(Io& io, const std::vector<std::string>& args) {
  const CommandLine cl = ParseCommandLine(args);
  if (cl.help) {
    io.Print(kUsage);
    return 0;
  }
  if (!cl.error.empty()) {
    io.Print(cl.error + "\n" + kUsage);
    return 1;
  }
  if (cl.targets.empty()) {
    io.Print(kUsage);
    return 1;
  }
  Upgrader upgrader(io, cl.rom_path);
  return upgrader.Run(cl.targets);
}

}  // namespace modflash
