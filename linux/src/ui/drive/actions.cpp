// What the page's buttons start and how it reads the drive. Each is a member of its own so that the
// reads and the actions can be filled in one at a time; until then they do nothing.
#include "ui/drive/page.hpp"

namespace quelt::ui::drive {

void DrivePage::refresh() {}

void DrivePage::refresh_activity() {}

void DrivePage::toggle_pause(const DriveLinkInfo&) {}

void DrivePage::ask_unlink(const DriveLinkInfo&) {}

void DrivePage::act(const DriveIssueInfo&, const model::drive::IssueAction&) {}

void DrivePage::switch_mode() {}

void DrivePage::add_folder() {}

}  // namespace quelt::ui::drive
