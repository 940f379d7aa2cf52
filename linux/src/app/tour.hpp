// The screenshot tour's steps and the state of one run. A step puts the window into one state and
// may hand back the dialog it opened, which the tour closes once the step's image is taken.
//
//   auto demo = std::make_shared<const fixtures::Fixtures>(fixtures::Fixtures::create());
//   std::vector<app::SmokeStep> steps = app::tour_steps(demo);   // the 63 steps, in order
//
// Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/fixtures.hpp"
#include "ui/compat/dialog.hpp"

namespace quelt::app {

class Shell;

struct SmokeStep {
  std::string name;  // also its image's name, without ".png"
  std::function<std::shared_ptr<ui::compat::Dialog>(Shell&)> action;
};

// One tour, shared by the timer, the frame handler and the idle callback that carry it on.
struct SmokeRun {
  std::vector<SmokeStep> steps;
  std::string summary;
  std::optional<std::filesystem::path> shots;
  std::shared_ptr<ui::compat::Dialog> dialog;  // the dialog of the step on screen
  std::vector<std::string> failures;           // steps whose image failed, in order
};

// The 41 steps of the pages, the banners and the sign-in page.
std::vector<SmokeStep> fixed_steps(std::shared_ptr<const fixtures::Fixtures> demo);
// The 22 steps around updates, install kinds, notification switches and pause, the menu and logout.
std::vector<SmokeStep> update_steps();
// `inserted` placed just before the step named "login" (after the last step when there is none).
std::vector<SmokeStep> insert_before_login(std::vector<SmokeStep> steps, std::vector<SmokeStep> inserted);
// The whole tour: the fixed steps with the update steps inserted.
std::vector<SmokeStep> tour_steps(std::shared_ptr<const fixtures::Fixtures> demo);

}  // namespace quelt::app
