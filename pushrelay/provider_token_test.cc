// Provider tokens: the key's form, the ES256 signature and the token's age.
#include "pushrelay/provider_token.h"

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/clock_source.h"
#include "pushrelay/relay_test_util.h"

namespace {

using relay_test::KeyKind;
using relay_test::MakeKeyPem;

std::string FromBase64Url(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n) - (text.size() - text.find_last_not_of('=') - 1));
  return out;
}

// Verifies a raw R||S ES256 signature by turning it back into DER.
bool VerifyES256(EVP_PKEY* key, const std::string& data, const std::string& raw) {
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(context, der, static_cast<size_t>(length),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(context);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return ok;
}

TEST(ProviderToken, HexAndBase64UrlForms) {
  std::string bytes;
  EXPECT_TRUE(DecodeHex("2D2d0aff", &bytes));
  EXPECT_EQ(bytes, std::string("--\n\xff"));
  for (const char* bad : {"abc", "zz", "0g"}) EXPECT_FALSE(DecodeHex(bad, &bytes)) << bad;
  const struct {
    std::string in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {"\xff\xff\xfe", "___-"}};
  for (const auto& c : cases) EXPECT_EQ(Base64Url(c.in), c.out) << c.in;
}

TEST(ProviderToken, OnlyAPkcs8P256KeyLoads) {
  std::string error;
  EXPECT_NE(LoadProviderKey(MakeKeyPem(KeyKind::kEcPkcs8), &error), nullptr) << error;
  const struct {
    std::string pem;
    const char* fault;
  } cases[] = {
      {MakeKeyPem(KeyKind::kRsa), "not an EC P-256 key"},
      {MakeKeyPem(KeyKind::kEcTraditional), "not a PKCS#8 private key"},
      {"no PEM here", "no start line"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", ""},
  };
  for (const auto& c : cases) {
    error.clear();
    EXPECT_EQ(LoadProviderKey(c.pem, &error), nullptr) << c.pem;
    EXPECT_NE(error.find(c.fault), std::string::npos) << error;
    EXPECT_FALSE(error.empty());
  }
}

TEST(ProviderToken, SignedJwtRemadeAtThreeThousandSeconds) {
  FakeClockSource clock;
  clock.Set(1700000000, 10);
  SetClockSource(&clock);
  std::string error;
  ProviderKey key = LoadProviderKey(MakeKeyPem(KeyKind::kEcPkcs8), &error);
  ASSERT_NE(key, nullptr) << error;
  EVP_PKEY_up_ref(key.get());
  ProviderKey verify_key(key.get());
  ProviderToken holder(std::move(key), "KEYID12345", "TEAM123456");

  const std::string first = holder.Get();
  const size_t dot1 = first.find('.'), dot2 = first.rfind('.');
  ASSERT_NE(dot1, dot2);
  EXPECT_EQ(first.find('='), std::string::npos);
  EXPECT_EQ(FromBase64Url(first.substr(0, dot1)), R"({"alg":"ES256","kid":"KEYID12345"})");
  EXPECT_EQ(FromBase64Url(first.substr(dot1 + 1, dot2 - dot1 - 1)), R"({"iss":"TEAM123456","iat":1700000000})");
  EXPECT_TRUE(VerifyES256(verify_key.get(), first.substr(0, dot2), FromBase64Url(first.substr(dot2 + 1))));

  clock.Advance(2999);
  EXPECT_EQ(holder.Get(), first);
  clock.Advance(1);
  const std::string second = holder.Get();
  EXPECT_NE(second, first);
  EXPECT_NE(FromBase64Url(second.substr(second.find('.') + 1, second.rfind('.') - second.find('.') - 1))
                .find("\"iat\":1700003000"),
            std::string::npos);
  clock.Advance(2999);
  EXPECT_EQ(holder.Get(), second);
  SetClockSource(nullptr);
}

}  // namespace
