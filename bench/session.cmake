# The session benchmark takes bandwidth, weight-byte and memory figures from
# the tool's measure.cpp, so both report the same quantities.
if(TARGET kivo_bench_session)
  target_sources(kivo_bench_session PRIVATE ${PROJECT_SOURCE_DIR}/tools/kivo/measure.cpp)
  target_include_directories(kivo_bench_session PRIVATE ${PROJECT_SOURCE_DIR}/tools/kivo)
endif()
