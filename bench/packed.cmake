# The packed-product benchmark measures kernels only: it links the kernel
# library alone, so it builds without the rest of the engine.
if(TARGET kivo_bench_packed)
  set_property(TARGET kivo_bench_packed PROPERTY LINK_LIBRARIES kivo_kernel benchmark::benchmark)
endif()
