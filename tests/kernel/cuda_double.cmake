# Test double of the CUDA runtime and cuBLAS, built as shared libraries under
# the file names the engine looks for (libcudart.so.12 / libcudart.so, ...).
# Tests run the suite's own binary again with LD_LIBRARY_PATH on these folders
# so the engine's real loading path finds the double. Each no_<symbol> folder
# holds one library built without that entry point.
set(_kivo_double_dir ${CMAKE_CURRENT_BINARY_DIR}/cuda_double)
set(_kivo_double_src ${CMAKE_CURRENT_LIST_DIR}/cuda_double)

function(_kivo_cuda_double name source soname dir)
  add_library(${name} SHARED ${_kivo_double_src}/${source})
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${soname}
    SOVERSION 12
    LIBRARY_OUTPUT_DIRECTORY ${dir}
    CXX_VISIBILITY_PRESET hidden)
  target_compile_definitions(${name} PRIVATE ${ARGN})
  add_dependencies(${target} ${name})
endfunction()

_kivo_cuda_double(kivo_cuda_double_cudart fake_cudart.cpp cudart ${_kivo_double_dir})
_kivo_cuda_double(kivo_cuda_double_cublas fake_cublas.cpp cublas ${_kivo_double_dir})
foreach(_omit cudaGetDeviceCount cudaGetErrorString)
  _kivo_cuda_double(kivo_cuda_double_cudart_no_${_omit} fake_cudart.cpp cudart
                    ${_kivo_double_dir}/no_${_omit} KIVO_DOUBLE_OMIT_${_omit})
endforeach()
foreach(_omit cublasCreate_v2 cublasSgemm_v2 cublasDestroy_v2)
  _kivo_cuda_double(kivo_cuda_double_cublas_no_${_omit} fake_cublas.cpp cublas
                    ${_kivo_double_dir}/no_${_omit} KIVO_DOUBLE_OMIT_${_omit})
endforeach()

target_compile_definitions(${target} PRIVATE KIVO_CUDA_DOUBLE_DIR="${_kivo_double_dir}")
target_include_directories(${target} PRIVATE ${_kivo_double_src})
