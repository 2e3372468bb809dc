// Placeholder translation unit until the tokenizer engine lands.
namespace kivo::tok {
int engine_version() { return 0; }
}
