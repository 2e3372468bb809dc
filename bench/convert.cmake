# The conversion benchmark writes its checkpoints with the tests' Hugging Face
# checkpoint writer and reads the fixture models for the agreement figures.
if(TARGET kivo_bench_convert)
  target_sources(kivo_bench_convert PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/support/hf_checkpoint.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/bundle_writer.cpp)
  target_include_directories(kivo_bench_convert PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(kivo_bench_convert PRIVATE KIVO_SHARED_DIR="${KIVO_SHARED_DIR}")
endif()
