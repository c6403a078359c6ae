#include "pushrelay/push_client.h"

#include <curl/curl.h>

#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

namespace {

// Bodies from the service are small; a larger one is cut, never stored whole.
constexpr size_t kMaxResponseBody = 64 * 1024;

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool IsValidDeviceToken(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

class CurlPushClient : public PushClient {
 public:
  CurlPushClient(CURL* handle, const RelaySettings& settings, std::unique_ptr<ProviderToken> token)
      : handle_(handle), settings_(settings), token_(std::move(token)) {}
  ~CurlPushClient() override { curl_easy_cleanup(handle_); }

  PushResult Send(const std::string& device_token, const std::string& payload) override {
    PushResult result;
    if (!IsValidDeviceToken(device_token)) {
      result.error = "device token is not 64 hexadecimal digits";
      return result;
    }
    const std::string& provider_token = token_->Get();
    if (provider_token.empty()) {
      result.error = "signing the provider token failed";
      return result;
    }
    const std::string url = settings_.endpoint + "/3/device/" + device_token;
    const std::string authorization = "authorization: bearer " + provider_token;
    const std::string topic = "apns-topic: " + settings_.topic;
    curl_slist* headers = nullptr;
    for (const char* header : {"content-type: application/json; charset=utf-8", topic.c_str(), "apns-push-type: alert",
                               authorization.c_str(), "Expect:"})
      headers = curl_slist_append(headers, header);
    body_.clear();
    push_id_.clear();
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(handle_, CURLOPT_COPYPOSTFIELDS, payload.c_str());
    errors_[0] = '\0';
    const CURLcode code = curl_easy_perform(handle_);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (code != CURLE_OK) {
      result.error = curl_easy_strerror(code);
      if (errors_[0] != '\0') result.error += std::string(": ") + errors_;
      return result;
    }
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &result.status);
    result.push_id = push_id_;
    if (!ReadResponseReason(body_, &result.reason, &result.error)) return result;
    result.answered = true;
    return result;
  }

  void Upkeep() override { curl_easy_upkeep(handle_); }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* client = static_cast<CurlPushClient*>(self);
    const size_t bytes = size * count;
    const size_t room = kMaxResponseBody - std::min(kMaxResponseBody, client->body_.size());
    client->body_.append(data, std::min(bytes, room));
    return bytes;
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto* client = static_cast<CurlPushClient*>(self);
    ReadPushIdHeader(std::string_view(data, size * count), &client->push_id_);
    return size * count;
  }

  char* errors() { return errors_; }

 private:
  CURL* handle_;
  RelaySettings settings_;
  std::unique_ptr<ProviderToken> token_;
  std::string body_;
  std::string push_id_;
  char errors_[CURL_ERROR_SIZE] = {};
};

}  // namespace

bool ReadPushIdHeader(std::string_view line, std::string* push_id) {
  static constexpr std::string_view kName = "apns-id:";
  if (line.size() < kName.size() || strncasecmp(line.data(), kName.data(), kName.size()) != 0) return false;
  *push_id = TrimBlanks(line.substr(kName.size()));
  return true;
}

std::string BuildPushPayload(const PushNote& note) {
  nlohmann::ordered_json payload;
  payload["aps"] = {
      {"alert", note.text}, {"badge", note.count}, {"sound", "track" + std::to_string(note.track) + ".wav"}};
  payload["auend"] = note.audio_end;
  payload["channelid"] = note.channel;
  payload["screenid"] = note.screen_id;
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ReadResponseReason(std::string_view body, std::string* reason, std::string* error) {
  reason->clear();
  if (TrimBlanks(body).empty()) return true;
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    *error = "response body is not a JSON object";
    return false;
  }
  const auto found = parsed.find("reason");
  if (found != parsed.end() && found->is_string()) *reason = found->get<std::string>();
  return true;
}

std::unique_ptr<PushClient> MakeCurlPushClient(const RelaySettings& settings, const PushTimeouts& timeouts,
                                               std::unique_ptr<ProviderToken> token, std::string* error) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    *error = "curl_easy_init failed";
    return nullptr;
  }
  auto client = std::make_unique<CurlPushClient>(handle, settings, std::move(token));
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, client->errors());
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeouts.connect_ms);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeouts.request_ms);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, timeouts.keepalive_s);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, timeouts.keepalive_s);
  curl_easy_setopt(handle, CURLOPT_UPKEEP_INTERVAL_MS, timeouts.upkeep_ms);
  // The chain and the host name are always checked.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, settings.ca_file.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CurlPushClient::OnBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, client.get());
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &CurlPushClient::OnHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, client.get());
  return client;
}
