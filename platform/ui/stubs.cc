// STUB: replaced by the engine layer.
#include "platform/ui/headless.h"
