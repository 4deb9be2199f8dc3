// Debugger output. Linux has no debugger channel: the text goes to a sink, which by default
// writes to standard error only while a tracer is attached to the process. Tests install their
// own sink to see exactly what was sent.
#pragma once

#include <string_view>

#include "platform/win32/types.h"

void OutputDebugStringA(LPCSTR text);
void OutputDebugStringW(LPCWSTR text);

namespace platform {

// Receives each OutputDebugString call: `wide` tells which of the two was called; the text is
// UTF-8 (converted from UTF-16 for the wide call).
using DebugOutputSink = void (*)(bool wide, std::string_view text);

// Installs a sink (null restores the default) and returns the previous one.
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink);

}  // namespace platform
