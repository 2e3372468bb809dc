// The engine's CPU kernels in one include.
#pragma once

#include "kivo/kernel/ops/attention.hpp"
#include "kivo/kernel/ops/codebook.hpp"
#include "kivo/kernel/ops/dense.hpp"
#include "kivo/kernel/ops/hadamard.hpp"
#include "kivo/kernel/ops/recurrent.hpp"
