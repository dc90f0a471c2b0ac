/*
 * Signs and verifies Ed25519 messages through libcrypto's EVP interface. Both functions load a raw
 * key, then process the whole message in one call, and report a library failure as an empty
 * optional or false.
 */
#include "core/base/ed25519.hpp"

#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace corvane {
namespace {

// These deleters let the early returns below release libcrypto objects without explicit cleanup.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

}  // namespace

std::optional<Ed25519Signature> ed25519_sign(const Ed25519Seed& seed, const Ed25519PublicKey& expected_public,
                                             std::string_view message) {
  // libcrypto keeps its own copy of the private key and cleanses it when the key is freed.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return std::nullopt;
  Ed25519PublicKey derived{};
  std::size_t derived_len = derived.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), derived.data(), &derived_len) != 1 || derived_len != derived.size()) {
    return std::nullopt;
  }
  // Refuses to sign when the seed does not produce the expected public key, as the signature would
  // not verify under that key. CRYPTO_memcmp takes time independent of where the bytes differ.
  if (CRYPTO_memcmp(derived.data(), expected_public.data(), derived.size()) != 0) return std::nullopt;
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing, and EVP rejects a
  // separate digest for it.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return std::nullopt;
  Ed25519Signature signature{};
  std::size_t signature_len = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &signature_len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      signature_len != signature.size()) {
    return std::nullopt;
  }
  return signature;
}

bool ed25519_verify_for_tests(const Ed25519PublicKey& public_key, std::string_view message,
                              const Ed25519Signature& signature) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because a failure may be 0 or negative, and a negative value would convert to
  // true.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace corvane
