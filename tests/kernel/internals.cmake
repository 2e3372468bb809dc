# Kernel tests compare SIMD kernels with their scalar twins through the
# kernel's private headers.
target_include_directories(kivo_kernel_tests PRIVATE ${CMAKE_SOURCE_DIR}/kernel/src)
