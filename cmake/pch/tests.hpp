// The test programs' common headers: GoogleTest on top of the program's own set.
#pragma once
#include "common.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
