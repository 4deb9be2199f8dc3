#include "tools/publish.h"

#include <gtest/gtest.h>
