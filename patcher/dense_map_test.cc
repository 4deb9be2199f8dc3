#include "patcher/dense_map.h"

#include <gtest/gtest.h>
