# The kernel benchmark compares the engine's products with OpenBLAS sgemm.
# OpenBLAS is linked into this benchmark only, never into an engine library.
if(TARGET kivo_bench_kernels)
  pkg_check_modules(KIVO_OPENBLAS IMPORTED_TARGET openblas)
  if(KIVO_OPENBLAS_FOUND)
    target_link_libraries(kivo_bench_kernels PRIVATE PkgConfig::KIVO_OPENBLAS)
    target_compile_definitions(kivo_bench_kernels PRIVATE KIVO_HAVE_OPENBLAS=1)
  else()
    message(STATUS "OpenBLAS not found: kernel benchmark runs without the sgemm baseline")
  endif()
endif()
