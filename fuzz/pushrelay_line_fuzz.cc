// Drives the relay's line handling (scanner and dispatch) with arbitrary
// lines. The push client is a fake that answers by the token's first digit,
// so every branch of a push (done, refused, retried, ended) is reached
// without a network. Input: lines separated by new lines, handled until the
// relay would end; a relay that has not ended takes the next input too.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "pushrelay/provider_token.h"
#include "pushrelay/relay.h"
#include "pushrelay/test_keys.h"

namespace {

class FakePushClient : public PushClient {
 public:
  PushResult Send(const std::string& device_token, const std::string& payload) override {
    PushResult r;
    if (payload.empty()) abort();
    r.answered = device_token[0] != 'e';
    r.status = device_token[0] == '4' ? 400 : device_token[0] == '3' ? 403 : device_token[0] == '5' ? 500 : 200;
    r.error = "fake transport error";
    return r;
  }
};

std::string SettingsPath() {
  static const std::string path = [] {
    char dir[] = "/tmp/pushrelay-fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    const std::string hex = relay_test::Hex(relay_test::MakeKeyPem());
    const std::string file = std::string(dir) + "/pushrelay.conf";
    std::ofstream(file) << "auth_key = " << hex
                        << "\nkey_id = K\nteam_id = T\ntopic = t\ntest_token = " << std::string(64, 'a') << "\n";
    chmod(file.c_str(), 0600);
    static std::string made_dir = dir;
    std::atexit([] {
      unlink((made_dir + "/pushrelay.conf").c_str());
      rmdir(made_dir.c_str());
    });
    return file;
  }();
  return path;
}

// The settings' key, decoded once: most inputs end their relay, and the
// next one would decode it again at its first push. Key decoding has a
// target of its own.
ProviderKey SharedKey(std::string_view pem, std::string* error) {
  static const ProviderKey key = LoadProviderKey(pem, error);
  if (key == nullptr || EVP_PKEY_up_ref(key.get()) != 1) abort();
  return ProviderKey(key.get());
}

std::unique_ptr<Relay> MakeRelay() {
  RelayOptions options;
  options.settings_path = SettingsPath();
  options.load_key = SharedKey;
  options.make_client = [](const RelaySettings&, const PushTimeouts&, std::unique_ptr<ProviderToken>, std::string*) {
    return std::unique_ptr<PushClient>(new FakePushClient);
  };
  options.out = [](std::string_view) {};
  options.error = [](std::string_view) {};
  return std::make_unique<Relay>(std::move(options));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One relay for as long as it runs, as the real one serves every line of
  // its connection: reading the settings, loading the key and signing a
  // token again for every input would cost far more than the lines.
  static std::unique_ptr<Relay> relay;
  if (relay == nullptr) relay = MakeRelay();
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    if (!relay->HandleLine(input.substr(start, end - start), [](std::string_view) { return true; })) {
      relay.reset();  // it ended: the next input meets a new one
      break;
    }
    start = end + 1;
  }
  return 0;
}
