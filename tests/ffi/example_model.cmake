# The trained example model committed under examples/ (bundle and held-out questions).
target_compile_definitions(kivo_ffi_tests PRIVATE KIVO_EXAMPLE_DIR="${PROJECT_SOURCE_DIR}/examples/arith")
