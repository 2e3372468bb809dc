/*
 * kivo: on-device inference for small language models, as a plain C interface.
 *
 * Conventions shared by every function below:
 *  - Texts are NUL-terminated UTF-8. A null text, or bytes that are not UTF-8,
 *    make the call fail.
 *  - Failure is a return value of -1 (integer results) or NULL (pointer results)
 *    plus a text for the calling thread, read with kivo_last_error().
 *  - Every call except kivo_last_error() first clears the calling thread's error
 *    text, so a successful call leaves kivo_last_error() returning NULL.
 *  - Results are JSON written into a buffer the caller supplies (out, out_len).
 *    The call succeeds only if out_len >= result length + 1; then the result and a
 *    terminating NUL are written. Otherwise nothing is written and the error text
 *    is "output buffer too small: need N, have M" (N includes the NUL), so the
 *    caller can retry with N bytes. A NULL buffer or out_len 0 fails with
 *    "null output buffer".
 *  - All functions may be called from any thread and never throw or unwind.
 *    A handle carries no lock: calls on one handle must not overlap; different
 *    handles may be used from different threads at the same time.
 */
#ifndef KIVO_H
#define KIVO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define KIVO_API __attribute__((visibility("default")))
#else
#define KIVO_API
#endif

/* The functions never throw: C++ hosts may rely on it. */
#ifdef __cplusplus
#define KIVO_NOEXCEPT noexcept
#else
#define KIVO_NOEXCEPT
#endif

/* Opaque model handle: a loaded bundle ready to run. */
typedef struct KivoModel KivoModel;

/* Completion notification: receives the finished answer text (valid only during
 * the call) and the user_data given to kivo_complete_stream. */
typedef void (*kivo_completion_cb)(const char* text, void* user_data);

/* Loads the model bundle in directory `path` (config.json, weight.bin, optional
 * tokenizer.json). Returns a handle owned by the caller, to be released with
 * kivo_model_destroy(), or NULL with the reason in kivo_last_error().
 *
 * The environment variable KIVO_WEIGHTS, read at each load, says how the
 * bundle's codebook-quantised matrices are held in memory:
 *   f32     (default, also when unset or empty) every matrix decoded to 32-bit
 *           floats once at load: 4 bytes per parameter.
 *   packed  matrices kept in their stored form (about 0.56 bytes per parameter
 *           at 4 bits) and multiplied there; decoding runs several times
 *           faster, answers may differ from f32 by rounding.
 *   auto    f32 when the decoded model fits in the memory available (with a
 *           margin; a cgroup memory limit counts), else packed.
 * Any other value fails the load with "invalid param: KIVO_WEIGHTS must be
 * f32, packed or auto, not ...". In every mode a per-layer embedding table
 * stored as an unrotated codebook stays packed and each row is decoded when a
 * token needs it (bit-identical to decoding the whole table). */
KIVO_API KivoModel* kivo_model_init(const char* path) KIVO_NOEXCEPT;

/* Releases a handle and everything it owns. NULL is accepted and ignored.
 * Destroying a handle twice, or using it afterwards, is undefined. */
KIVO_API void kivo_model_destroy(KivoModel* model) KIVO_NOEXCEPT;

/* The calling thread's last error text, or NULL if the last call succeeded.
 * Owned by the library: valid until the next kivo_ call on this thread (or the
 * thread's end); do not free it. Clears nothing. */
KIVO_API const char* kivo_last_error(void) KIVO_NOEXCEPT;

/* Chat completion. `messages_json` is a JSON array of {"role","content"}
 * objects; `options_json` (may be NULL) an object with "max_tokens" and
 * "temperature"; `tools_json` (may be NULL) null or an array. Writes the result
 * object into out. Returns 0 or -1. */
KIVO_API int32_t kivo_complete(KivoModel* model, const char* messages_json, const char* options_json,
                               const char* tools_json, char* out, size_t out_len) KIVO_NOEXCEPT;

/* As kivo_complete, and additionally calls `callback` (may be NULL) once with
 * the finished answer text before the result is written, on the caller's thread. */
KIVO_API int32_t kivo_complete_stream(KivoModel* model, const char* messages_json,
                                      const char* options_json, const char* tools_json, char* out,
                                      size_t out_len, kivo_completion_cb callback, void* user_data) KIVO_NOEXCEPT;

/* Text embedding of `input` (raw text, a JSON string, or {"input": ...}).
 * Writes {"data":[{"embedding":[...],"index":0,"object":"embedding"}],"object":"list"}.
 * Returns 0 or -1. */
KIVO_API int32_t kivo_embed(KivoModel* model, const char* input, char* out, size_t out_len) KIVO_NOEXCEPT;

/* Transcription entry for 16-bit little-endian PCM (`pcm_len` bytes). `reserved`
 * is accepted and never read. Writes {"segments":[],"text":...}. Returns 0 or -1. */
KIVO_API int32_t kivo_transcribe(KivoModel* model, const uint8_t* pcm, size_t pcm_len, void* reserved,
                                 char* out, size_t out_len) KIVO_NOEXCEPT;

/* Where the bundle of `model_id` lives in the model cache:
 * $KIVO_COMPUTE_HOME/models/<id>, or $HOME/.kivocompute/models/<id>. Nothing is
 * created or checked on disk. The text is owned by the library and stays valid
 * until the next successful kivo_model_cache_dir() on this thread; do not free
 * it. Returns NULL on failure. */
KIVO_API const char* kivo_model_cache_dir(const char* model_id) KIVO_NOEXCEPT;

/* 1 if `text` names a local path (it contains '/' or '\\', or an entry of that
 * name exists), 0 if not, -1 on failure. */
KIVO_API int32_t kivo_is_local_path(const char* text) KIVO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KIVO_H */
