#include "telemetry/log_attribute.h"

LogAttributeStack& ThreadLogAttributes() {
  thread_local LogAttributeStack stack;
  return stack;
}

ScopedLogAttribute::ScopedLogAttribute(const char* key, std::string_view value)
    : stack_(&ThreadLogAttributes()) {
  stack_->push_back({key, value.data(), static_cast<std::uint32_t>(value.size()), 0});
}

ScopedLogAttribute::ScopedLogAttribute(const char* key, std::u16string_view value)
    : stack_(&ThreadLogAttributes()) {
  stack_->push_back({key, value.data(), static_cast<std::uint32_t>(value.size()), 1});
}

ScopedLogAttribute::~ScopedLogAttribute() { stack_->pop_back(); }
