// The provider token that authorises pushes: a JSON Web Token signed with
// ES256 by the provider's EC P-256 key, remade when it gets old.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using ProviderKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Hexadecimal text (either case) to bytes; false on an odd length or a
// character that is not a hexadecimal digit.
bool DecodeHex(std::string_view hex, std::string* bytes);

// base64url without padding.
std::string Base64Url(std::string_view bytes);

// Reads a PEM block holding a PKCS#8 EC P-256 private key. NULL with the
// fault in `error` otherwise.
ProviderKey LoadProviderKey(std::string_view pem, std::string* error);

// A token is made on first use and again once it is this old.
constexpr int64_t kProviderTokenMaxAge = 3000;

class ProviderToken {
 public:
  ProviderToken(ProviderKey key, std::string key_id, std::string team_id);
  // The current token ("header.claims.signature"); a new one when none was
  // made yet or the last is kProviderTokenMaxAge seconds old or older
  // (by the installed clock). Empty if signing failed.
  const std::string& Get();

 private:
  ProviderKey key_;
  std::string key_id_;
  std::string team_id_;
  std::string token_;
  int64_t issued_at_ = 0;
};

// One ES256 signature of `data`, as raw R||S (64 bytes); empty on failure.
std::string SignES256(EVP_PKEY* key, std::string_view data);
