# A plain C host program linked against the shared library only.
add_executable(kivo_c_host ${CMAKE_CURRENT_SOURCE_DIR}/ffi/c_host.c)
set_target_properties(kivo_c_host PROPERTIES C_STANDARD 11)
target_link_libraries(kivo_c_host PRIVATE kivo_ffi Threads::Threads)
add_test(NAME c_host_threads COMMAND kivo_c_host)

# The library exports exactly the nine kivo_ functions.
add_test(NAME ffi_exports_only_kivo_symbols
  COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:kivo_ffi> -P ${CMAKE_CURRENT_SOURCE_DIR}/ffi/scripts/check_exports.cmake)
