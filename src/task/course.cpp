/*
 * Adds, removes, changes and lists course records in one database collection. Each operation opens
 * the collection with the caller's deadline, and those that write turn the store's result into a
 * plain status through done. Insert and update refuse an invalid course before they reach the
 * database.
 */
#include "task/course.hpp"

#include "common/db/db.hpp"

namespace nv::task {
namespace {

namespace db = common::db;

db::Collection courses(common::db::Deadline deadline = common::db::CallDeadline()) {
    return db::Collection(kCourseCollection, deadline);
}

Status done(const auto& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

}  // namespace

Status dbNewCourse(const mAdjCourse& course, common::db::Deadline deadline) {
    if (!course.Valid()) return Fail(kErrCourseDate);
    mAdjCourse fresh = course;
    fresh.Id.clear();  // the zero id is not stored, so the store makes one
    return done(courses(deadline).InsertOne(fresh));
}

Status dbDeleteCourse(const std::string& id, common::db::Deadline deadline) {
    return done(courses(deadline).DeleteOne(db::D{{"_id", db::Oid{id}}}));
}

Status dbModifyCourse(const mAdjCourse& course, common::db::Deadline deadline) {
    if (!course.Valid()) return Fail(kErrCourseDate);
    // Sets only date and week; other stored fields keep their values.
    return done(courses(deadline).UpdateOne(db::D{{"_id", db::Oid{course.Id}}},
                                    db::D{{"$set", db::D{{"date", course.Date}, {"week", course.Week}}}}));
}

Result<std::vector<mAdjCourse>> dbGetCourseList(common::db::Deadline deadline) {
    // The empty filter matches every course; 1 sorts by ascending date.
    return courses(deadline).Find<mAdjCourse>(db::D{}, {.sort = db::D{{"date", 1}}});
}

}  // namespace nv::task
