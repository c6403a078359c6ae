#include "pushrelay/relay.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/clock_source.h"
#include "pushrelay/relay_scan.h"

namespace {

constexpr size_t kReadChunk = 4096;
// The longest line taken from the server, without its newline: a PN line
// with its 64-digit token and a notification text is a few hundred bytes.
constexpr size_t kMaxLine = 4096;
constexpr size_t kTokenLength = 64;
// Runs of hexadecimal digits this long are taken for device tokens in logs.
constexpr size_t kMaskedRunLength = 16;

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsRequestToken(const std::string& token) {
  return token.size() == kTokenLength && std::all_of(token.begin(), token.end(), IsHex);
}

int ConnectToServer(const std::string& host, uint16_t port) {
  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Relay::Relay(RelayOptions options) : options_(std::move(options)), holding_(!options_.log_path.empty()) {}

std::string Relay::ShortToken(std::string_view token) { return std::string(token.substr(0, 8)) + "..."; }

std::string Relay::MaskTokens(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    size_t run = i;
    while (run < line.size() && IsHex(line[run])) ++run;
    if (run - i >= kMaskedRunLength) {
      out += ShortToken(line.substr(i, run - i));
    } else {
      out.append(line.substr(i, std::max(run, i + 1) - i));
      run = std::max(run, i + 1);
    }
    i = run;
  }
  return out;
}

void Relay::Out(std::string_view line) { Write({false, "", EscapeForLog(line)}); }

void Relay::Error(std::string_view line) {
  const time_t now = static_cast<time_t>(GetClockSource().SystemSeconds());
  tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  Write({true, stamp, EscapeForLog(line)});
}

void Relay::Write(const RelayLogLine& line) {
  if (holding_) {
    held_.push_back(line);
  } else if (line.error) {
    options_.error(line.stamp + line.text);
  } else {
    options_.out(line.text);
  }
}

void Relay::Release() {
  holding_ = false;
  for (const RelayLogLine& line : held_) Write(line);
  held_.clear();
}

void Relay::Settle() {
  if (!holding_) return;
  // Read only now: the log holds what the relays before this one wrote, and
  // a log rotated or removed since gets the lines again.
  if (LogEndsWith(ReadLogEnd(options_.log_path, kRelayLogEnd), held_)) {
    held_.clear();
    return;
  }
  Release();
}

int Relay::Run() {
  const int status = Serve();
  Settle();
  return status;
}

int Relay::Serve() {
  Out("Pellora pushrelay Service");
  Out("connecting to Pellora");
  const int fd = ConnectToServer(options_.server_host, options_.server_port);
  if (fd < 0) {
    Out("error connecting to Pellora");
    return 0;
  }
  const auto reply = [fd](std::string_view text) { return WriteAll(fd, text); };
  // Received bytes: pending[start, size()) is not handled yet, and holds no
  // newline before `scanned`. Each read is searched once, and the handled
  // lines are dropped only when the buffer is compacted, not one by one.
  std::string pending;
  size_t start = 0;
  size_t scanned = 0;
  bool too_long = false;
  bool running = reply("CLIENT PUSH\n");
  if (!running) {
    Out("write error");
    Out(strerror(errno));
    exit_status_ = 1;
  }
  char chunk[kReadChunk];
  while (running) {
    const size_t end = pending.find('\n', scanned);
    if (end != std::string::npos) {
      if (end - start > kMaxLine) {
        too_long = true;
        break;
      }
      std::string line = pending.substr(start, end - start);
      start = scanned = end + 1;
      running = HandleLine(line, reply);
      // A line handled to its end: the relay works, and its lines show.
      if (running && holding_) Release();
      continue;
    }
    scanned = pending.size();
    // The server's lines are short: a longer one is not a push, and holding
    // it would let one sender fill the memory.
    if (scanned - start > kMaxLine) {
      too_long = true;
      break;
    }
    if (start > 0) {
      pending.erase(0, start);
      scanned -= start;
      start = 0;
    }
    // Wait for the server; an idle push connection is kept alive meanwhile.
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, client_ ? static_cast<int>(options_.timeouts.upkeep_ms) : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (client_) client_->Upkeep();
      continue;
    }
    const ssize_t n = ready < 0 ? -1 : read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A partial line at the end of the stream is never handled.
      Out("read error");
      Out(n == 0 ? "EOF" : strerror(errno));
      exit_status_ = 1;
      break;
    }
    pending.append(chunk, static_cast<size_t>(n));
  }
  if (too_long) {
    Out("line longer than " + std::to_string(kMaxLine) + " bytes from the server");
    exit_status_ = 1;
  }
  close(fd);
  return exit_status_;
}

bool Relay::HandleLine(const std::string& raw, const std::function<bool(std::string_view)>& reply) {
  std::string line = raw;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  Out("received '" + MaskTokens(line) + "'");
  std::string word;
  std::string rest;
  if (!RelayScan(line, "YR", {&word, &rest})) {
    Out("unable to scan command from message");
    return Fail(1);
  }
  const auto answer = [&]() {
    if (reply("NS\n")) return true;
    Out("write error");
    Out(strerror(errno));
    return Fail(1);
  };
  if (word == "PN") {
    std::string token;
    PushNote note;
    int32_t channel = 0, count = 0, screen = 0, track = 0;
    if (!RelayScan(rest, "SNNNNS", {&token, &channel, &count, &screen, &track, &note.text})) {
      Out("unable to scan PN args");
      return Fail(1);
    }
    note.channel = channel;
    note.count = count;
    note.screen_id = screen;
    note.track = track;
    return Push(token, note) && answer();
  }
  if (word == "TN") {
    return Push(std::nullopt, {"TEST pushrelay", 1, 1, 1, 1, 1}) && answer();
  }
  if (word == "ERROR") return Fail(1);
  if (word == "PAUEND") {
    std::string token;
    if (!RelayScan(rest, "S", {&token})) {
      Out("unable to scan PAUEND args");
      return Fail(1);
    }
    return Push(token, {"PAUEND", 0, 0, 0, 0, 1});
  }
  Out("unknown command " + word + "!");
  return Fail(1);
}

Relay::ConnectResult Relay::Connect() {
  if (!settings_loaded_) {
    std::string fault;
    if (!LoadRelaySettings(options_.settings_path, &settings_, &fault)) {
      Error(options_.settings_path + ": " + fault);
      return kFatal;
    }
    settings_loaded_ = true;
  }
  std::string pem;
  if (!DecodeHex(settings_.auth_key, &pem)) {
    Error(options_.settings_path + ": auth_key is not hexadecimal text");
    return kFatal;
  }
  std::string fault;
  ProviderKey key = options_.load_key(pem, &fault);
  std::fill(pem.begin(), pem.end(), '\0');
  if (!key) {
    Error("Error loading auth token:" + fault);
    return kFatal;
  }
  auto token = std::make_unique<ProviderToken>(std::move(key), settings_.key_id, settings_.team_id);
  client_ = options_.make_client(settings_, options_.timeouts, std::move(token), &fault);
  if (!client_) {
    Out(fault);
    return kFailed;
  }
  return kConnected;
}

bool Relay::IsBadToken(const std::string& token) const {
  return !IsRequestToken(token) || std::find(bad_tokens_.begin(), bad_tokens_.end(), token) != bad_tokens_.end();
}

bool Relay::Push(const std::optional<std::string>& device_token, const PushNote& note) {
  const std::string payload = BuildPushPayload(note);
  if (!client_) {
    const ConnectResult connected = Connect();
    if (connected == kFailed) Out("pushrelay connect attempt failed");
    if (connected != kConnected) return Fail(1);
  }
  // No token: the test push, to the test device of the settings.
  const std::string& token = device_token ? *device_token : settings_.test_token;
  if (IsBadToken(token)) {
    Out("bad token " + ShortToken(token));
    return true;
  }
  for (int attempt = 1;; ++attempt) {
    const PushResult result = client_->Send(token, payload);
    const std::string summary = std::to_string(result.status) + " " + result.push_id + " " + result.reason;
    if (!result.answered) {
      Out("push error, may retry");
      Out(result.error);
    } else if (result.status == 200) {
      return true;
    } else if (result.status == 400 || result.status == 410) {
      // 410: the token is no longer active; pushing it again only repeats.
      Out(summary);
      Out("push failed, adding to list of bad tokens");
      bad_tokens_.push_back(token);
      return true;
    } else if (result.status == 403) {
      Out(summary);
      Out("push failed, may retry");
    } else {
      Out(summary);
      Out("unexpected/unhandled status code, exiting");
      return Fail(1);
    }
    if (attempt == 2) {
      Out("already retried, exiting");
      return Fail(1);
    }
    Out("retrying");
    client_.reset();
    const ConnectResult connected = Connect();
    if (connected == kFailed) Out("pushrelay reconnect attempt failed");
    if (connected != kConnected) return Fail(1);
  }
}
