# Some tokenizer tests check internal layers (the regex wrapper) directly.
target_include_directories(kivo_tokenizer_tests PRIVATE ${CMAKE_SOURCE_DIR}/tokenizer/src)
