// The setup form's rules without a window: it waits for the device ID,
// needs a name, claims only when confirmed, and what a claim's outcome
// changes on this machine.
#include "ui/dialogs.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/config.h"
#include "core/runtime.h"
#include "support/env_guard.h"
#include "support/support.h"
#include "ui/mainapp.h"

namespace ze {
namespace {

class SetupDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QX_CONFIG", config.str().c_str(), 1);
    if (!runtime_ready()) {
      ASSERT_TRUE(build_runtime(2));
    }
    app = create_main_app(make_shared_state({.relay_url = "ws://127.0.0.1:9/qx/ws", .password = "alt12345"}),
                          false, std::pair<std::string, std::string>{"ab12cd", "  "});
  }

  test::EnvGuard env{{"QX_CONFIG"}};
  test::TempConfig config;
  std::unique_ptr<MainApp> app;
};

TEST_F(SetupDialog, APayloadWaitsForTheDeviceIdAndThenOpensTheFormWithoutClaiming) {
  open_pending_setup(*app);
  EXPECT_FALSE(app->setup_dialog);
  app->shared->device_id.set("497628420");
  open_pending_setup(*app);
  ASSERT_TRUE(app->setup_dialog);
  EXPECT_EQ(app->setup_dialog->code, "ab12cd");
  EXPECT_EQ(app->setup_dialog->name, default_device_name()) << "a blank suggestion takes the default name";
  EXPECT_FALSE(app->setup_dialog->busy->load()) << "nothing is claimed before the person confirms";
  EXPECT_FALSE(app->pending_setup);
}

TEST_F(SetupDialog, ABlankNameIsRefusedAndStartsNothing) {
  open_setup_dialog(*app, "ab12cd", " \t ");
  confirm_setup(*app);
  EXPECT_EQ(app->setup_dialog->error, "Bitte einen Namen eintragen.");
  EXPECT_FALSE(app->setup_dialog->busy->load());
  EXPECT_EQ(app->workers.running(), 0u);
}

TEST_F(SetupDialog, ASecondConfirmWhileAClaimRunsStartsNoSecond) {
  open_setup_dialog(*app, "ab12cd", "Empfang");
  app->setup_dialog->busy->store(true);
  confirm_setup(*app);
  EXPECT_EQ(app->workers.running(), 0u);
}

TEST_F(SetupDialog, ASuccessfulClaimKeepsTheNameAndTakesThePasswordThatCameWithIt) {
  const struct {
    SetupClaimReply reply;
    std::string result;
    std::string password;  // afterwards
  } cases[] = {
      {{.password = "neu12345", .name_hint = "Büro", .owner = "ann"}, "ann", "neu12345"},
      {{.name_hint = "Büro"}, "Büro", "alt12345"},
  };
  for (const auto& c : cases) {
    app->shared->password.set("alt12345");
    open_setup_dialog(*app, "ab12cd", " Empfang ");
    app->setup_dialog->slot->put(c.reply);
    take_setup_claim(*app);
    ASSERT_TRUE(app->setup_done);
    EXPECT_EQ(app->setup_dialog->result, c.result);
    EXPECT_EQ(app->setup_dialog->error, "nur unter Windows") << "installing exists only on another platform";
    EXPECT_EQ(app->shared->device_name.get(), "Empfang");
    EXPECT_EQ(load_device_name(), "Empfang");
    EXPECT_EQ(app->shared->password.get(), c.password);
  }
  EXPECT_EQ(load_password(), std::optional<std::string>("neu12345"));
  EXPECT_TRUE(app->keep_password);
}

TEST_F(SetupDialog, AFailedClaimShowsItsTextAndChangesNothing) {
  open_setup_dialog(*app, "ab12cd", "Empfang");
  app->setup_dialog->slot->put(std::unexpected(std::string("Code unbekannt oder abgelaufen")));
  take_setup_claim(*app);
  EXPECT_FALSE(app->setup_done);
  EXPECT_EQ(app->setup_dialog->error, "Code unbekannt oder abgelaufen");
  EXPECT_EQ(app->shared->password.get(), "alt12345");
  EXPECT_NE(load_device_name(), "Empfang");
}

}  // namespace
}  // namespace ze
