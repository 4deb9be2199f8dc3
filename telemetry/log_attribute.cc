#include "telemetry/log_attribute.h"

namespace {

// The stack is reached through plain thread_local values, which stay usable while the thread's
// other thread_local objects are destroyed. Those are destroyed in the reverse order of their
// construction, so one made before the stack (a runtime's per-thread state, say) may still push
// scopes or report issues from its destructor after the stack's owner has run.
thread_local LogAttributeStack* t_stack = nullptr;
thread_local bool t_ownerGone = false;

struct StackOwner {
  ~StackOwner() {
    delete t_stack;
    t_stack = nullptr;
    t_ownerGone = true;
  }
};

LogAttributeStack* StackForPush() {
  if (t_stack == nullptr) {
    t_stack = new LogAttributeStack;
    if (!t_ownerGone) {
      thread_local StackOwner owner;  // frees the stack when the thread ends
      static_cast<void>(owner);
    }
  }
  return t_stack;
}

}  // namespace

const LogAttributeStack& ThreadLogAttributes() {
  static const LogAttributeStack& empty = *new LogAttributeStack;  // never destroyed
  return t_stack != nullptr ? *t_stack : empty;
}

ScopedLogAttribute::ScopedLogAttribute(const char* key, std::string_view value)
    : stack_(StackForPush()) {
  stack_->push_back({key, value.data(), static_cast<std::uint32_t>(value.size()), 0});
}

ScopedLogAttribute::ScopedLogAttribute(const char* key, std::u16string_view value)
    : stack_(StackForPush()) {
  stack_->push_back({key, value.data(), static_cast<std::uint32_t>(value.size()), 1});
}

ScopedLogAttribute::~ScopedLogAttribute() {
  stack_->pop_back();
  // A stack made after its thread's owner ran has no owner: its last scope frees it.
  if (t_ownerGone && stack_ == t_stack && stack_->empty()) {
    delete t_stack;
    t_stack = nullptr;
  }
}
