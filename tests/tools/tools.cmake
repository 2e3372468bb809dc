# The tool tests run the built `kivo` binary and compare it with the C interface.
add_dependencies(kivo_tools_tests kivo)
target_compile_definitions(kivo_tools_tests PRIVATE KIVO_TOOL_PATH="$<TARGET_FILE:kivo>")
