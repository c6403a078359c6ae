#include "pushrelay/provider_token.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/clock_source.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string OpenSSLError(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

bool DecodeHex(std::string_view hex, std::string* bytes) {
  if (hex.size() % 2 != 0) return false;
  bytes->clear();
  bytes->reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexValue(hex[i]);
    const int low = HexValue(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

std::string Base64Url(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (left == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

ProviderKey LoadProviderKey(std::string_view pem, std::string* error) {
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) {
    *error = OpenSSLError("out of memory");
    return nullptr;
  }
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    *error = OpenSSLError("no PEM block");
    return nullptr;
  }
  const bool pkcs8 = strcmp(name, "PRIVATE KEY") == 0;
  ProviderKey key;
  if (pkcs8) {
    const unsigned char* cursor = data;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, length);
    if (info != nullptr) key.reset(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<size_t>(length));
  if (!pkcs8) {
    *error = "not a PKCS#8 private key";
    return nullptr;
  }
  if (!key) {
    *error = OpenSSLError("unreadable PKCS#8 private key");
    return nullptr;
  }
  char group[64] = "";
  if (!EVP_PKEY_is_a(key.get(), "EC") ||
      EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1 ||
      strcmp(group, SN_X9_62_prime256v1) != 0) {
    ERR_clear_error();
    *error = "not an EC P-256 key";
    return nullptr;
  }
  return key;
}

std::string SignES256(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t length = 0;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    ERR_clear_error();
    return {};
  }
  std::string der(length, '\0');
  unsigned char* out = reinterpret_cast<unsigned char*>(der.data());
  if (EVP_DigestSign(context.get(), out, &length, reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
      1) {
    ERR_clear_error();
    return {};
  }
  // JWS wants the two 32-byte integers side by side, not their DER sequence.
  const unsigned char* cursor = out;
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(d2i_ECDSA_SIG(nullptr, &cursor, long(length)),
                                                                  ECDSA_SIG_free);
  std::string raw(64, '\0');
  if (!signature ||
      BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), reinterpret_cast<unsigned char*>(raw.data()), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32) != 32) {
    ERR_clear_error();
    return {};
  }
  return raw;
}

ProviderToken::ProviderToken(ProviderKey key, std::string key_id, std::string team_id)
    : key_(std::move(key)), key_id_(std::move(key_id)), team_id_(std::move(team_id)) {}

const std::string& ProviderToken::Get() {
  const int64_t now = GetClockSource().SystemSeconds();
  if (!token_.empty() && now - issued_at_ < kProviderTokenMaxAge) return token_;
  nlohmann::ordered_json header = {{"alg", "ES256"}, {"kid", key_id_}};
  nlohmann::ordered_json claims = {{"iss", team_id_}, {"iat", now}};
  const auto replace = nlohmann::json::error_handler_t::replace;
  const std::string signing_input =
      Base64Url(header.dump(-1, ' ', false, replace)) + "." + Base64Url(claims.dump(-1, ' ', false, replace));
  const std::string signature = SignES256(key_.get(), signing_input);
  if (signature.empty()) {
    token_.clear();
    return token_;
  }
  token_ = signing_input + "." + Base64Url(signature);
  issued_at_ = now;
  return token_;
}
