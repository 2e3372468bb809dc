# A plain C host program linked against the shared library only.
add_executable(kivo_c_host ${CMAKE_CURRENT_SOURCE_DIR}/ffi/c_host.c)
set_target_properties(kivo_c_host PROPERTIES C_STANDARD 11)
target_link_libraries(kivo_c_host PRIVATE kivo_ffi Threads::Threads)
add_test(NAME c_host_threads COMMAND kivo_c_host)

# The library exports exactly the nine kivo_ functions.
add_test(NAME ffi_exports_only_kivo_symbols
  COMMAND ${CMAKE_COMMAND} -DLIB=$<TARGET_FILE:kivo_ffi> -P ${CMAKE_CURRENT_SOURCE_DIR}/ffi/scripts/check_exports.cmake)

# The C example of the README must keep compiling and linking against kivo.h alone.
file(READ ${PROJECT_SOURCE_DIR}/README.md readme_text)
string(REGEX MATCH "```c\n(.*)\n```\n\nRules" readme_block "${readme_text}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "README.md has no C example block")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/readme_example.c "${CMAKE_MATCH_1}\n")
add_executable(kivo_readme_example ${CMAKE_CURRENT_BINARY_DIR}/readme_example.c)
target_compile_options(kivo_readme_example PRIVATE -Werror)
target_link_libraries(kivo_readme_example PRIVATE kivo_ffi)
add_test(NAME readme_example_reports_load_failure COMMAND kivo_readme_example /nonexistent)
set_tests_properties(readme_example_reports_load_failure PROPERTIES
  WILL_FAIL TRUE)

# Installed headers, library, CMake package and pkg-config file serve a host.
if(NOT KIVO_SANITIZE)
  add_test(NAME install_serves_find_package_and_pkg_config
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/ffi/scripts/install_check.sh ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/ffi)
endif()
