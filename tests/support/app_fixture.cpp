/*
 * Runs the real program over a temporary home and turns a refused download or an unknown id into a
 * failure of the running test.
 */
#include "support/app_fixture.h"

#include <gtest/gtest.h>

#include "downloader/add_download.h"
#include "support/engine_fixture.h"

namespace quilvo::testing {

AppFixture::AppFixture(const std::function<void(const TempDir& home)>& prepare) {
  if (prepare) prepare(home_);
  app_ = start_application({.home = home_.path(), .events = events_});
  EXPECT_TRUE(app_->wait_registered(std::chrono::seconds(30)));
}

std::string AppFixture::add(const NewDownloadMeta& meta) {
  auto r = add_download(manager(), meta);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : std::string();
}

nlohmann::json AppFixture::wait_end(const std::string& id, const std::string& state,
                                    std::chrono::milliseconds timeout) {
  // The qualifier picks the free function; a bare call would find this member.
  return testing::wait_end(*events_, manager(), id, state, timeout);
}

void AppFixture::pause(const std::string& id) {
  auto task = manager().find_task(id);
  // ASSERT_TRUE returns from this void method, so an unknown id never reaches the dereference.
  ASSERT_TRUE(task) << id;
  request_stop(*task, StopReason::Pause);
  wait_end(id, "paused");
}

}  // namespace quilvo::testing
