# Session tests that build on the CUDA backend re-run themselves with the CUDA
# test double of the kernel tests on the library path; they need those
# libraries built and their folder known.
if(TARGET kivo_cuda_double_cudart AND TARGET kivo_cuda_double_cublas)
  add_dependencies(${target} kivo_cuda_double_cudart kivo_cuda_double_cublas)
  target_compile_definitions(${target} PRIVATE
    KIVO_CUDA_DOUBLE_DIR="${CMAKE_CURRENT_BINARY_DIR}/cuda_double")
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/kernel/cuda_double)
endif()
