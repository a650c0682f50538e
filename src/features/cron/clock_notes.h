#pragma once
// What the task list says of a task whose time a change of its zone's
// offset leaves out or shows twice within the next year: the scheduler
// follows the wall clock, so such a run is skipped on the day the clocks
// go forward and made twice on the day they go back.

#include <map>
#include <span>
#include <string>

#include "features/cron/cron_expr.h"
#include "features/cron/task_store.h"

namespace vq::features::cron {

// Task id -> the note, for the tasks that have one.
std::map<std::string, std::string> clockNotes(std::span<const Task> tasks, Seconds now);

// The note of one schedule, or empty.
std::string clockNote(const Schedule& schedule, std::span<const OffsetChange> changes);

}  // namespace vq::features::cron
