#pragma once
// Storage of the course-swap days (collection "course"): on a stored date the
// timetable of another weekday runs.
#include "common/db/deadline.hpp"
#include "common/utils/error.hpp"
#include "task/model.hpp"

#include <string>
#include <vector>

namespace nv::task {

inline constexpr const char* kCourseCollection = "course";
inline constexpr const char* kErrCourseDate = "日期无效";

// Stores the day under a fresh id, whatever id it came with; "日期无效" unless Valid().
Status dbNewCourse(const mAdjCourse& course, common::db::Deadline deadline = common::db::CallDeadline());
// Deletes the day with that id; an id that matches nothing is no error.
Status dbDeleteCourse(const std::string& id, common::db::Deadline deadline = common::db::CallDeadline());
// Sets "date" and "week" of the stored day with the record's id; "日期无效" unless Valid().
Status dbModifyCourse(const mAdjCourse& course, common::db::Deadline deadline = common::db::CallDeadline());
// Every stored day, in date order.
Result<std::vector<mAdjCourse>> dbGetCourseList(common::db::Deadline deadline = common::db::CallDeadline());

}  // namespace nv::task
