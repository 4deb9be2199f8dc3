// Everything the launcher uses of the platform layer's Windows interface.
#pragma once

#include "platform/win32/types.h"
#include "platform/win32/debug.h"
#include "platform/win32/errors.h"
#include "platform/win32/folders.h"
#include "platform/win32/library.h"
#include "platform/win32/heap.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"
#include "platform/win32/clock.h"
#include "platform/win32/modules.h"
#include "platform/win32/sync.h"
#include "platform/win32/protect.h"
