// Size checks of kernel arguments: the one overflow-checked product of the base.
#pragma once

#include "kivo/base/checked.hpp"

namespace kivo::detail {

using kivo::checked_mul;
using kivo::product_text;

}  // namespace kivo::detail
