/*
 * Keeps one LoadProfile and one on/off switch per thread. A build resets both with
 * load_profile_begin and fills the figures as its stages finish. The set_ functions always store,
 * while the add_ functions accumulate only while the switch is on. make_engine_profile copies the
 * figures into a session profile, and refresh_engine_profile later replaces only its decode
 * timings.
 */
#include "profile.hpp"

#include <cstdint>

namespace kivo {
namespace {

thread_local LoadProfile t_load;
thread_local bool t_load_on = false;

}  // namespace

double duration_ms(std::chrono::steady_clock::duration d) noexcept {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Whole seconds and the remainder are converted separately, so the full nanosecond count is
  // never turned into one double. Example: 1'500'000'000 ns gives 1 + 0.5 s, which is 1500 ms.
  const std::int64_t secs = ns / 1'000'000'000;
  const std::int64_t sub = ns % 1'000'000'000;
  return (static_cast<double>(secs) + static_cast<double>(sub) / 1e9) * 1000.0;
}

LoadProfile& load_profile() noexcept { return t_load; }
bool& load_profile_on() noexcept { return t_load_on; }

void load_profile_begin(bool on) noexcept {
  t_load_on = on;
  t_load = LoadProfile{};
}

void load_profile_set_bundle(double ms) noexcept { t_load.bundle_ms = ms; }

void load_profile_add_dequant(double ms) noexcept {
  if (t_load_on) t_load.dequant_ms += ms;
}

LoadProfile load_profile_take() noexcept { return t_load; }

void load_profile_add_unrotate(double ms) noexcept {
  if (t_load_on) t_load.unrotate_ms += ms;
}

void load_profile_set_materialize(double ms) noexcept { t_load.materialize_ms = ms; }
void load_profile_set_cuda_upload(double ms) noexcept { t_load.cuda_upload_ms = ms; }

EngineProfile make_engine_profile(const std::string& backend) {
  return EngineProfile{std::nullopt, backend, load_profile_take()};
}

void refresh_engine_profile(std::optional<EngineProfile>& profile, const std::string& backend,
                            const SessionTimings& timings) {
  std::optional<EngineProfile> taken = std::move(profile);
  profile.reset();
  // An existing profile keeps its backend and load figures, and the backend argument is used only
  // when there was none.
  EngineProfile next = taken ? std::move(*taken) : make_engine_profile(backend);
  next.decode = timings;
  profile = std::move(next);
}

}  // namespace kivo
