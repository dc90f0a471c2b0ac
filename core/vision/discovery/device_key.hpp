#pragma once
// The reader of the station's device key document: a PKCS#8 version 2 (OneAsymmetricKey) document
// for Ed25519 in strict DER. Pure; the caller owns and cleanses the buffers.
#include <string_view>

#include "core/base/ed25519.hpp"

namespace corvane::vision::discovery {

// Reads SEQUENCE { INTEGER 1, SEQUENCE { OID 1.3.101.112 } (no parameters), OCTET STRING holding
// OCTET STRING (32-byte seed), optional [0] attributes, [1] BIT STRING (0 unused bits, 32 bytes) }
// with nothing after it. Definite minimal lengths only. False (outputs untouched) otherwise.
bool read_ed25519_pkcs8_v2(std::string_view der, Ed25519Seed& seed, Ed25519PublicKey& public_key);

}  // namespace corvane::vision::discovery
