#pragma once
// The real window over the fake backend, in this process, with the page loaded and the bridge in place.
#include <gtest/gtest.h>

#include <memory>

#include "fake_backend.h"
#include "page_driver.h"
#include "shell/shell.h"

namespace quilvo::testing {

class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(open_test_display());
    shell_ = std::make_unique<shell::Shell>(backend_);
    ASSERT_TRUE(wait_for_page(view())) << "the page did not load with its bridge; uri " << page_uri(view());
    ASSERT_TRUE(spin_until([&] { return backend_.count_calls("get_state") >= 1; }, 20s));
  }

  void TearDown() override {
    backend_.join_workers();
    shell_.reset();
  }

  WebKitWebView* view() const { return shell_->web_view(); }
  nlohmann::json page(const std::string& body) { return run_in_page(view(), body); }

  FakeBackend backend_;
  std::unique_ptr<shell::Shell> shell_;
};

}  // namespace quilvo::testing
