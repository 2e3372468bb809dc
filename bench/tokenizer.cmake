# The tokenizer benchmark reads the shared fixtures (real tokenizer.json files).
target_compile_definitions(kivo_bench_tokenizer PRIVATE KIVO_SHARED_DIR="${KIVO_SHARED_DIR}")
