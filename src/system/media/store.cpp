// Storage operations on the collection "media".
#include "common/db/db.hpp"
#include "common/paths/paths.hpp"
#include "common/utils/queue.hpp"
#include "system/media/media_internal.hpp"

namespace nv::system::media {
namespace {

using common::db::Collection;
using common::db::D;
using common::db::Oid;
using common::db::Oids;

// The default argument is evaluated at each call, so operations without a deadline parameter get a
// new one per query.
Collection coll(common::db::Deadline deadline = common::db::CallDeadline()) {
    return Collection(kCollection, deadline);
}

// Keeps success or the error and drops the value, such as the result of an insert or update.
Status asStatus(const auto& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

// An empty list matches no document, and an id listed twice still matches its document once.
D inIds(const std::vector<std::string>& ids) { return D{{"_id", D{{"$in", Oids(ids)}}}}; }

}  // namespace

std::string mediaDir() { return common::paths::HomeFile("media"); }

// Without a slash the name is a single path component, so the result stays directly inside
// mediaDir(): "a.mp3" is accepted, "x/a.mp3" is not.
std::optional<std::string> storedFile(std::string_view storedName) {
    if (storedName.empty() || storedName == "." || storedName == ".." || storedName.find('/') != std::string_view::npos)
        return std::nullopt;
    return mediaDir() + "/" + std::string(storedName);
}

// Lists one level without its folders, the newest first within a type.
Result<std::vector<MediaT>> dbGetMediaList(const std::string& pid, common::db::Deadline deadline) {
    return coll(deadline).Find<MediaT>(D{{"pid", pid}, {"type", D{{"$ne", kTypeFolder}}}},
                               {.sort = D{{"type", -1}, {"create_time", -1}}});
}

Result<std::vector<MediaT>> dbGetAllMediaDirs(const std::string& alias, common::db::Deadline deadline) {
    D filter{{"type", kTypeFolder}};
    // An empty alias is treated like "admin": no owner condition is added and the folders of all
    // users come back.
    if (!alias.empty() && alias != "admin") filter.Add("owner", alias);
    return coll(deadline).Find<MediaT>(filter);
}

Result<MediaT> dbGetMediaById(const std::string& id, common::db::Deadline deadline) {
    auto item = coll(deadline).FindOne<MediaT>(D{{"_id", Oid{id}}});
    // Only "no documents" becomes the empty record; other failures stay errors. Callers recognise
    // a missing item by its empty fields, such as Type or Pid.
    if (!item && common::db::IsNoDocuments(item.error())) return MediaT{};
    return item;
}

Status dbCreateMedia(const MediaT& item, common::db::Deadline deadline) {
    return asStatus(coll(deadline).InsertOne(item));
}

Result<std::vector<MediaT>> dbGetMediaByIds(const std::vector<std::string>& ids, common::db::Deadline deadline) {
    return coll(deadline).Find<MediaT>(inIds(ids));
}

// Breadth first: the given items come out first, in their order, then their children, then the
// next level. For folder F holding folder G, and G holding b.mp3, the result is F, G, b.mp3.
// moveMedia depends on the given items leading. An item given together with its ancestor appears
// twice. The walk ends only while no folder lies below itself.
Result<std::vector<MediaT>> dbGetMediaRecursive(const std::vector<MediaT>& items) {
    common::utils::Queue queue;
    for (const auto& item : items) queue.Push(item);
    std::vector<MediaT> out;
    while (queue.Len() > 0) {
        // The queue stores std::any, so whatever is pushed must be exactly a MediaT or this cast
        // throws.
        auto head = std::any_cast<MediaT>(queue.Pop());
        if (head.Type == kTypeFolder) {
            auto children = coll().Find<MediaT>(D{{"pid", head.Id}});
            if (!children) return std::unexpected(children.error());
            for (auto& child : *children) queue.Push(std::move(child));
        }
        out.push_back(std::move(head));
    }
    return out;
}

Status dbDeleteMedia(const std::vector<std::string>& ids) { return asStatus(coll().DeleteMany(inIds(ids))); }

// The parent is stored as id text, the form the walk compares with. Nothing here prevents a cycle;
// the caller must have checked the destination.
Status dbMoveMedia(const std::string& pid, const std::string& owner, const std::vector<std::string>& ids) {
    return asStatus(coll().UpdateMany(inIds(ids), D{{"$set", D{{"owner", owner}, {"pid", pid}}}}));
}

Status dbSetMediaOwner(const std::string& owner, const std::vector<std::string>& ids) {
    return asStatus(coll().UpdateMany(inIds(ids), D{{"$set", D{{"owner", owner}}}}));
}

Result<std::optional<MediaT>> dbIsMediaDirExistedById(const std::string& id, common::db::Deadline deadline) {
    auto item = dbGetMediaById(id, deadline);
    if (!item) return std::unexpected(item.error());
    // A missing item has an empty Type and so ends here as well, the same as an audio item.
    if (item->Type != kTypeFolder) return std::nullopt;
    return std::move(*item);
}

Status dbModifyMediaName(const std::string& name, const std::string& id) {
    return asStatus(coll().UpdateOne(D{{"_id", Oid{id}}}, D{{"$set", D{{"name", name}}}}));
}

Result<std::vector<MediaT>> dbGetMediaByOwner(const std::string& alias, common::db::Deadline deadline) {
    return coll(deadline).Find<MediaT>(D{{"owner", alias}});
}

Result<bool> dbHasUserDir(const std::string& alias, common::db::Deadline deadline) {
    // Relies on "pid" being written even when empty: its field entry has no BsonOmitEmpty, so a
    // user-level folder is stored with "" and matches.
    auto n = coll(deadline).CountDocuments(D{{"owner", alias}, {"pid", ""}});
    if (!n) return std::unexpected(n.error());
    return *n > 0;
}

}  // namespace nv::system::media
