#pragma once
// The main window's small dialogs: setting this device up with a setup
// code, the uninstall confirmation and the notice before an update
// restarts the program. `update` calls them once per frame.

#include <memory>
#include <string>

#include "common/result.h"
#include "services/account.h"

namespace ze {

struct MainApp;

struct SetupDialogState {
  std::string code{};
  std::string name{};    // edited in the dialog
  std::string error{};   // the line under the form
  std::string result{};  // who now sees this device, after success
  BusyFlag busy = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ResultSlot<Result<SetupClaimReply>>> slot =
      std::make_shared<ResultSlot<Result<SetupClaimReply>>>();
};

// Opens the setup form for a code (replacing an open one). Whoever handed
// out the code, nothing is claimed until the person confirms the form.
void open_setup_dialog(MainApp& app, std::string code, std::string name);

// A setup code from the end of this copy waits until the relay gave this
// device its ID, then opens the form with the code's name suggestion.
void open_pending_setup(MainApp& app);

// Takes the claim's outcome: success keeps the name as the device name,
// takes a password that came with it as the access password and says who
// sees this device now; a failure becomes the error line.
void take_setup_claim(MainApp& app);

// Starts the claim unless one runs or the name is blank (then the error
// line asks for one).
void confirm_setup(MainApp& app);

// The three windows, each while it is open.
void setup_dialog_window(MainApp& app);
void uninstall_window(MainApp& app);
void update_notice_window(MainApp& app);

}  // namespace ze
