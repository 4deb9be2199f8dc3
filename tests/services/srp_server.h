// The server side of SRP-6a for the local authentication service, written from the protocol's
// formulas on its own (it shares no code with the launcher's client, so that a mistake in one
// cannot hide in the other). Group: the settings' prime N (platform::SrpGroupPrime), g = 2; hash
// SHA3-256; PAD() pads to the byte length of N; x hashes the salt without its leading zero bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace services {

using SrpBytes = std::vector<std::uint8_t>;

// What the service keeps of an account's password: the salt and the verifier v = g^x mod N
// (minimal big-endian bytes).
struct SrpVerifier {
  SrpBytes salt;
  SrpBytes verifier;
};

// x = H(bytes(salt) | H(username | ":" | password)), v = g^x mod N.
SrpVerifier MakeSrpVerifier(const std::string& username, const std::string& password,
                            const SrpBytes& salt);

// One pre-auth: the server's secret b and its public B = k*v + g^b mod N.
class SrpServerSession {
 public:
  // Draws a fresh b of 256 bits (or takes `b` as given, for tests of fixed values).
  SrpServerSession(const std::string& username, const SrpVerifier& verifier,
                   std::optional<SrpBytes> b = std::nullopt);

  // B as big-endian bytes padded to the byte length of N (256); the reply's field `b` carries it
  // as 512 hexadecimal digits. The secret b never leaves the session.
  const SrpBytes& B() const { return B_; }

  // Checks the client's A (big-endian bytes, any length) and proof M1. False when A mod N is 0
  // or the proof differs; otherwise true with the server proof M2 and the shared key K.
  bool Verify(const SrpBytes& A, const SrpBytes& M1, SrpBytes* M2, SrpBytes* K) const;

 private:
  std::string username_;
  SrpVerifier verifier_;
  SrpBytes b_;
  SrpBytes B_;
};

}  // namespace services
