#include "task/course.hpp"

#include "common/db/db.hpp"

namespace nv::task {
namespace {

namespace db = common::db;

const db::Collection& courses() {
    static const db::Collection coll(kCourseCollection);
    return coll;
}

Status done(const auto& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

}  // namespace

Status dbNewCourse(const mAdjCourse& course) {
    if (!course.Valid()) return Fail(kErrCourseDate);
    mAdjCourse fresh = course;
    fresh.Id.clear();  // the zero id is not stored, so the store makes one
    return done(courses().InsertOne(fresh));
}

Status dbDeleteCourse(const std::string& id) { return done(courses().DeleteOne(db::D{{"_id", db::Oid{id}}})); }

Status dbModifyCourse(const mAdjCourse& course) {
    if (!course.Valid()) return Fail(kErrCourseDate);
    return done(courses().UpdateOne(db::D{{"_id", db::Oid{course.Id}}},
                                    db::D{{"$set", db::D{{"date", course.Date}, {"week", course.Week}}}}));
}

Result<std::vector<mAdjCourse>> dbGetCourseList() {
    return courses().Find<mAdjCourse>(db::D{}, {.sort = db::D{{"date", 1}}});
}

}  // namespace nv::task
