// The client's CPU per password login (create, A, the proof for the server's challenge, release)
// and per A alone, in the built-in 2048-bit group. The server's challenge is made once, outside
// the timed loop.
#include <benchmark/benchmark.h>
#include <openssl/rand.h>

#include <cstdint>
#include <string>

#include "tests/services/srp_server.h"
#include "updater/srp_client.h"

namespace {

const std::string kUsername = "benchmark-user";
const std::string kPassword = "correct horse battery staple";

// Can return null when creation fails. The calls in the login benchmark accept a null client, so
// this surfaces there as a missing proof.
SrpClient* NewClient() {
  return CreateSrpClient(kUsername.c_str(),
                         reinterpret_cast<const std::uint8_t*>(kPassword.data()),
                         static_cast<std::int32_t>(kPassword.size()));
}

void BM_PasswordLogin(benchmark::State& state) {
  services::SrpBytes salt(16);
  RAND_bytes(salt.data(), static_cast<int>(salt.size()));
  // One B serves every iteration because it does not depend on A. Each client draws its own a, so
  // the proofs still differ from pass to pass.
  const services::SrpServerSession server(kUsername,
                                          services::MakeSrpVerifier(kUsername, kPassword, salt));
  const services::SrpBytes& B = server.B();
  for (auto _ : state) {
    SrpClient* client = NewClient();
    const char* username = nullptr;
    const std::uint8_t* bytesA = nullptr;
    std::int32_t lengthA = 0;
    SrpStartAuthentication(client, &username, &bytesA, &lengthA);
    const std::uint8_t* M1 = nullptr;
    std::int32_t M1Length = 0;
    SrpProcessChallenge(client, salt.data(), static_cast<std::int32_t>(salt.size()), B.data(),
                        static_cast<std::int32_t>(B.size()), &M1, &M1Length);
    // A refusal ends the run with an error, since timing an exchange that stopped early would
    // report too little work. The client is released before the break because the release at the
    // loop's end is skipped.
    if (M1 == nullptr) {
      state.SkipWithError("the client gave no proof");
      DestroySrpClient(client);
      break;
    }
    benchmark::DoNotOptimize(M1[0]);
    DestroySrpClient(client);
  }
}
BENCHMARK(BM_PasswordLogin)->Unit(benchmark::kMillisecond);

void BM_StartAuthentication(benchmark::State& state) {
  // One client is reused, which keeps creation and group parsing out of the timing. Each pass
  // draws a new a and replaces the bytesA buffer of the previous one.
  SrpClient* client = NewClient();
  for (auto _ : state) {
    const char* username = nullptr;
    const std::uint8_t* bytesA = nullptr;
    std::int32_t lengthA = 0;
    SrpStartAuthentication(client, &username, &bytesA, &lengthA);
    if (bytesA == nullptr) {
      state.SkipWithError("no A");
      break;
    }
    benchmark::DoNotOptimize(bytesA[0]);
  }
  DestroySrpClient(client);
}
BENCHMARK(BM_StartAuthentication)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
