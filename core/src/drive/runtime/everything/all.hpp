// Sync-everything: one managed link for every drive of every organisation, under one base folder.
// Its stored state (store), its folder names (names), the plan of one organisation's links (plan)
// and what the plan is read from (inputs).
#pragma once

#include "drive/runtime/everything/inputs.hpp"
#include "drive/runtime/everything/names.hpp"
#include "drive/runtime/everything/plan.hpp"
#include "drive/runtime/everything/store.hpp"
