// The engine's CPU kernels in one include.
#pragma once

#include "ops/dense.hpp"
#include "ops/hadamard.hpp"
#include "ops/recurrent.hpp"
