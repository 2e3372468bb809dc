/*
 * Checks the timing helpers: duration_ms turns a chrono duration into fractional milliseconds, and
 * the load profile is a per-thread record of model-build timings. load_profile_begin zeroes the
 * record and sets a switch. The dequant and unrotate adders count only while that switch is on;
 * the bundle, materialize and CUDA upload setters record either way. make_engine_profile snapshots
 * the thread's load figures, and refresh_engine_profile adds decode timings while keeping the
 * snapshot and backend it already holds.
 */
#include <gtest/gtest.h>

#include <thread>

#include "profile.hpp"

namespace kivo {
namespace {

TEST(Profile, DurationConversion) {
  using namespace std::chrono;
  EXPECT_EQ(duration_ms(nanoseconds(0)), 0.0);
  // 1'500'000 ns is 1.5 ms; the next check works out to 2250 ms.
  EXPECT_EQ(duration_ms(nanoseconds(1'500'000)), 1.5);
  EXPECT_EQ(duration_ms(seconds(2) + nanoseconds(250'000'000)), (2.0 + 0.25) * 1000.0);
  Stopwatch sw;
  EXPECT_GE(sw.elapsed_ms(), 0.0);
}

TEST(Profile, SwitchGatesOnlyTheRequestCounters) {
  load_profile_begin(false);
  load_profile_set_bundle(3.0);
  load_profile_add_dequant(1.0);
  load_profile_add_unrotate(2.0);
  load_profile_set_materialize(4.0);
  load_profile_set_cuda_upload(5.0);
  LoadProfile off = load_profile_take();
  EXPECT_EQ(off.bundle_ms, 3.0);
  EXPECT_EQ(off.dequant_ms, 0.0);
  EXPECT_EQ(off.unrotate_ms, 0.0);
  EXPECT_EQ(off.materialize_ms, 4.0);
  EXPECT_EQ(off.cuda_upload_ms, 5.0);

  load_profile_begin(true);  // a second build starts from zeros
  EXPECT_EQ(load_profile_take().bundle_ms, 0.0);
  // Adds accumulate while the switch is on: 1.0 + 0.5 gives 1.5.
  load_profile_add_dequant(1.0);
  load_profile_add_dequant(0.5);
  load_profile_add_unrotate(2.0);
  LoadProfile on = load_profile_take();
  EXPECT_EQ(on.dequant_ms, 1.5);
  EXPECT_EQ(on.unrotate_ms, 2.0);
  EXPECT_EQ(load_profile_take().dequant_ms, 1.5);  // take leaves the figures
  EXPECT_TRUE(load_profile_on());
}

TEST(Profile, PerThread) {
  load_profile_begin(true);
  load_profile_add_dequant(7.0);
  LoadProfile other{};
  bool other_on = true;
  std::thread t([&] {
    load_profile_add_dequant(1.0);  // switch is off on a fresh thread
    other = load_profile_take();
    other_on = load_profile_on();
  });
  t.join();
  EXPECT_EQ(other.dequant_ms, 0.0);
  EXPECT_FALSE(other_on);
  // The other thread's add did not reach this thread's record, so the 7.0 is intact.
  EXPECT_EQ(load_profile_take().dequant_ms, 7.0);
}

TEST(Profile, EngineProfileKeepsBuildFiguresAcrossRefreshes) {
  load_profile_begin(true);
  load_profile_set_bundle(9.0);
  std::optional<EngineProfile> p = make_engine_profile("cpu (avx2)");
  EXPECT_FALSE(p->decode.has_value());
  EXPECT_EQ(p->load.bundle_ms, 9.0);

  load_profile_begin(true);  // a later build on this thread must not leak in
  // prefill_ms is the first field and lm_head_ms the fifth, as the checks on t1 and t2 show.
  SessionTimings t1{1, 2, 3, 4, 5};
  // The backend passed here is ignored because the profile already exists.
  refresh_engine_profile(p, "other", t1);
  EXPECT_EQ(p->backend, "cpu (avx2)");
  EXPECT_EQ(p->load.bundle_ms, 9.0);
  ASSERT_TRUE(p->decode.has_value());
  EXPECT_EQ(p->decode->prefill_ms, 1.0);
  SessionTimings t2{6, 7, 8, 9, 10};
  refresh_engine_profile(p, "other", t2);
  EXPECT_EQ(p->decode->lm_head_ms, 10.0);

  std::optional<EngineProfile> none;
  load_profile_set_bundle(1.25);
  // An empty optional is created on refresh from this thread's current figures, here the 1.25 set
  // after the second begin, and takes the backend passed in.
  refresh_engine_profile(none, "cpu", t1);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->backend, "cpu");
  EXPECT_EQ(none->load.bundle_ms, 1.25);
}

}  // namespace
}  // namespace kivo
