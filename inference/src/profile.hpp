// Load and generation timing figures. The load figures live per thread so
// that concurrent builds on different threads never mix; the session keeps a
// copy of them in its EngineProfile.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kivo {

// Milliseconds as (whole seconds + nanoseconds / 1e9) * 1000 in double.
double duration_ms(std::chrono::steady_clock::duration d) noexcept;

// Measures wall-clock time from construction on a monotonic clock.
class Stopwatch {
 public:
  Stopwatch() noexcept : start_(std::chrono::steady_clock::now()) {}
  double elapsed_ms() const noexcept { return duration_ms(std::chrono::steady_clock::now() - start_); }

 private:
  std::chrono::steady_clock::time_point start_;
};

struct LoadProfile {
  double bundle_ms = 0;       // load_bundle
  double dequant_ms = 0;      // codebook decoding of all tensor requests
  double unrotate_ms = 0;     // un-rotation of all tensor requests
  double materialize_ms = 0;  // weight materialisation and its follow-up checks
  double cuda_upload_ms = 0;  // CUDA context creation and weight upload
};

struct SessionTimings {
  double prefill_ms = 0;
  double decode_ms = 0;
  double attn_ms = 0;     // products of class 0
  double ffn_ms = 0;      // products of class 1
  double lm_head_ms = 0;  // products of class 2
};

struct EngineProfile {
  std::optional<SessionTimings> decode;  // after the most recent profiled generation
  std::string backend;
  LoadProfile load;
};

// The calling thread's load figures (LOAD) and switch (LOAD_ON).
LoadProfile& load_profile() noexcept;
bool& load_profile_on() noexcept;

// Start of a build: set the switch and zero all five figures.
void load_profile_begin(bool on) noexcept;
// Set whatever the switch says.
void load_profile_set_bundle(double ms) noexcept;
// Added only while the switch is on.
void load_profile_add_dequant(double ms) noexcept;

// A copy of the calling thread's figures; they stay as they are.
LoadProfile load_profile_take() noexcept;
void load_profile_add_unrotate(double ms) noexcept;
void load_profile_set_materialize(double ms) noexcept;
void load_profile_set_cuda_upload(double ms) noexcept;

// The profile a build with profiling on gives its session.
EngineProfile make_engine_profile(const std::string& backend);

// After a profiled generation: keep the build's backend and load figures
// (or take the current thread's when there was no profile yet) and replace
// the decode figures with the session's timings.
void refresh_engine_profile(std::optional<EngineProfile>& profile, const std::string& backend,
                            const SessionTimings& timings);

}  // namespace kivo
