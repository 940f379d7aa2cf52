// Sync-everything: one managed link for every drive of every organisation, under one base folder.
// Its stored state (store), its folder names (names), the plan of one organisation's links (plan)
// and what the plan is read from (inputs).
#pragma once

#include "drive/everything/inputs.hpp"
#include "drive/everything/names.hpp"
#include "drive/everything/plan.hpp"
#include "drive/everything/store.hpp"
