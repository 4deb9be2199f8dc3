// What the crash client and the handler say to each other over their socket pair
// (SOCK_SEQPACKET: one message per send). Plain structures of fixed size, the same build on both
// ends.
#pragma once

#include <cstdint>

namespace crash {

inline constexpr std::uint32_t kMessageMagic = 0x4f435231;  // "OCR1"
inline constexpr int kMaxClientFrames = 128;
inline constexpr int kRunIdCapacity = 64;

enum class MessageType : std::uint32_t {
  kReady = 1,       // handler -> client once it runs: `handlerPid`
  kCrash = 2,       // client -> handler: the crash; the client then waits
  kNeedFrames = 3,  // handler -> client: the process could not be read, send the crashing stack
  kFrames = 4,      // client -> handler: the crashing thread's return addresses
  kDone = 5,        // handler -> client: the report is on disk (or could not be written)
};

struct Message {
  std::uint32_t magic = kMessageMagic;
  MessageType type = MessageType::kReady;
  std::int32_t handlerPid = 0;  // kReady
  // kCrash
  std::int32_t pid = 0;
  std::int32_t tid = 0;
  std::int32_t signo = 0;
  std::int32_t code = 0;         // siginfo's si_code
  std::uint64_t address = 0;     // siginfo's si_addr
  std::uint64_t pc = 0;          // instruction pointer of the interrupted context
  std::uint64_t sp = 0;          // stack pointer of the interrupted context
  std::int64_t timeNs = 0;       // CLOCK_REALTIME at the crash
  std::int32_t senderPid = 0;    // siginfo's si_pid for a signal sent by a process
  char runId[kRunIdCapacity] = {};  // zero-terminated
  // kFrames
  std::uint32_t frameCount = 0;
  std::uint64_t frames[kMaxClientFrames] = {};
  // kDone
  std::int32_t written = 0;  // 1 when a report was written
};

}  // namespace crash
