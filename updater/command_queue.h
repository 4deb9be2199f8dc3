// The page's requests on their way to the worker: one single-producer, single-consumer queue of
// command records, filled by the script methods on the UI thread and taken by the worker loop.
#pragma once

#include <readerwriterqueue/readerwriterqueue.h>

#include <cstdint>
#include <string>
#include <utility>

enum UpdaterCommandCode : std::int32_t {
  COMMAND_CHECK_FOR_UPDATE = 0,
  COMMAND_UPDATE_NOW = 1,
  COMMAND_DELETE_CACHE = 2,
  COMMAND_SET_BUILD_VARIANT_NAME = 3,
  COMMAND_LOGIN_BY_USERNAME = 4,
  COMMAND_LOGIN_BY_EMAIL = 5,
  COMMAND_LOGIN_BY_MOBILE = 6,
  COMMAND_CONFIRM_EMAIL_OTP = 7,
  COMMAND_CONFIRM_MOBILE_OTP = 8,
  COMMAND_LOGOUT = 9,
  COMMAND_RELOAD = 10,
  COMMAND_PLAY_NOW = 11,
};

struct UpdaterCommand {
  UpdaterCommand() = default;
  UpdaterCommand(std::int32_t commandCode, std::string first = {}, std::string second = {})
      : code(commandCode), firstArgument(std::move(first)), secondArgument(std::move(second)) {}

  std::int32_t code = COMMAND_CHECK_FOR_UPDATE;
  std::string firstArgument;   // UTF-8; empty when the command has none
  std::string secondArgument;  // UTF-8; empty when the command has none
};

// Blocks of at most 512 commands; the window creates it with room for 15 (one block of 16).
using CommandQueue = moodycamel::ReaderWriterQueue<UpdaterCommand, 512>;
constexpr std::size_t kCommandQueueInitialCapacity = 15;
