# The generation benchmark writes its model with the example-model writer.
if(TARGET kivo_bench_generate)
  target_sources(kivo_bench_generate PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/support/bundle_writer.cpp
    ${PROJECT_SOURCE_DIR}/tests/support/example_models.cpp)
  target_include_directories(kivo_bench_generate PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
endif()
