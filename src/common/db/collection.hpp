#pragma once
// Storage operations on one collection of `Database`. Each call takes a pooled client
// (ErrDBConnectFailed without one), runs one operation by its deadline (CallDeadline,
// or the collection's own), reads a cursor to its end, and passes the driver's error
// on with its text.
//
// Documents come back as T: a record with a field table, json::Value (the whole
// document as a value tree) or BsonDoc (the raw document).
#include "common/db/codec.hpp"
#include "common/db/deadline.hpp"
#include "common/db/doc.hpp"
#include "common/utils/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nv::common::db {

inline constexpr const char* kErrNoDocuments = "mongo: no documents in result";
inline Error ErrNoDocuments() { return Error(kErrNoDocuments); }
inline bool IsNoDocuments(const Error& e) { return e.msg == kErrNoDocuments; }

struct FindOpts {
    BsonDoc sort{};        // empty: the store's own order
    BsonDoc projection{};  // empty: whole documents
    std::int64_t skip = 0;
    std::int64_t limit = 0;  // 0: no limit
};

struct InsertManyOpts {
    bool ordered = true;  // false: the server goes on past a failed document
};

struct UpdateOpts {
    bool upsert = false;
};

struct UpdateResult {
    std::int64_t matched = 0;
    std::int64_t modified = 0;
    std::int64_t upserted = 0;
    std::string upsertedId;  // hex, when the inserted document got an object id
};

struct FindOneAndUpdateOpts {
    bool upsert = false;
    bool returnNew = false;  // the document after the update rather than before
    BsonDoc sort{};
    BsonDoc projection{};
};

struct IndexModel {
    BsonDoc keys{};  // e.g. D{{"name", 1}}
    bool unique = false;
    bool sparse = false;  // documents without the key stay out of the index
};

namespace detail {

// A document handed to a sink (bson_t itself can't be a template argument without
// losing its alignment attribute).
struct DocRef {
    const bson_t* doc;
};
using DocSink = std::function<Status(DocRef)>;

Result<json::Value> documentValue(const bson_t* doc);

template <class T>
Result<T> decodeDoc(const bson_t* doc) {
    if constexpr (std::is_same_v<T, BsonDoc>) return BsonDoc(bson_copy(doc));
    else if constexpr (std::is_same_v<T, json::Value>) return documentValue(doc);
    else return FromBson<T>(doc);
}

template <class T>
DocSink collect(std::vector<T>& out) {
    return [&out](DocRef ref) -> Status {
        auto v = decodeDoc<T>(ref.doc);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
        return {};
    };
}

template <class T>
BsonDoc asDoc(const T& v) {
    if constexpr (std::is_base_of_v<BsonDoc, T>) return BsonDoc(v);
    else return ToBson(v);
}

}  // namespace detail

class Collection {
public:
    explicit Collection(std::string name) : name_(std::move(name)) {}
    // Every operation ends by `deadline` instead of SelectTimeout after it was asked for:
    // the deadline a StorageLock began with, or a longer one for the few writes of many
    // documents at once (those run on a connection of their own).
    Collection(std::string name, Deadline deadline) : name_(std::move(name)), deadline_(deadline) {}
    const std::string& Name() const { return name_; }

    template <class T>
    Result<std::vector<T>> Find(const BsonDoc& filter, const FindOpts& opts = {}) const {
        std::vector<T> out;
        if (auto st = find(filter, opts, detail::collect(out)); !st) return std::unexpected(st.error());
        return out;
    }
    // The first match; ErrNoDocuments when there is none.
    template <class T>
    Result<T> FindOne(const BsonDoc& filter, const FindOpts& opts = {}) const {
        FindOpts one{opts.sort, opts.projection, opts.skip, 1};
        auto all = Find<T>(filter, one);
        if (!all) return std::unexpected(all.error());
        if (all->empty()) return std::unexpected(ErrNoDocuments());
        return std::move(all->front());
    }
    template <class T>
    Result<std::vector<T>> Aggregate(const std::vector<BsonDoc>& pipeline) const {
        std::vector<T> out;
        if (auto st = aggregate(pipeline, detail::collect(out)); !st) return std::unexpected(st.error());
        return out;
    }
    // ErrNoDocuments when nothing matched and nothing came back (without returnNew, an upsert
    // that inserts returns nothing either).
    template <class T>
    Result<T> FindOneAndUpdate(const BsonDoc& filter, const BsonDoc& update, const FindOneAndUpdateOpts& opts) const {
        Result<T> out = std::unexpected(ErrNoDocuments());
        auto st = findOneAndUpdate(filter, update, opts, [&out](detail::DocRef ref) -> Status {
            out = detail::decodeDoc<T>(ref.doc);
            return {};
        });
        if (!st) return std::unexpected(st.error());
        return out;
    }

    // Inserts a record (or a BsonDoc); a document without "_id" gets a fresh object id.
    // The result is the id's hex, or "" when the "_id" given is not an object id.
    template <class T>
    Result<std::string> InsertOne(const T& doc) const {
        return insertOne(detail::asDoc(doc));
    }
    template <class T>
    Result<std::vector<std::string>> InsertMany(const std::vector<T>& docs, const InsertManyOpts& opts = {}) const {
        std::vector<BsonDoc> raw;
        raw.reserve(docs.size());
        for (const auto& d : docs) raw.push_back(detail::asDoc(d));
        return insertMany(raw, opts);
    }
    template <class T>
    Result<UpdateResult> ReplaceOne(const BsonDoc& filter, const T& replacement, const UpdateOpts& opts = {}) const {
        return replaceOne(filter, detail::asDoc(replacement), opts);
    }

    Result<UpdateResult> UpdateOne(const BsonDoc& filter, const BsonDoc& update, const UpdateOpts& opts = {}) const;
    Result<UpdateResult> UpdateMany(const BsonDoc& filter, const BsonDoc& update, const UpdateOpts& opts = {}) const;
    // The number of documents deleted.
    Result<std::int64_t> DeleteOne(const BsonDoc& filter) const;
    Result<std::int64_t> DeleteMany(const BsonDoc& filter) const;
    Result<std::int64_t> CountDocuments(const BsonDoc& filter) const;
    // The distinct text values of `key` among the matches, in the store's order; values of
    // other types are left out.
    Result<std::vector<std::string>> Distinct(std::string_view key, const BsonDoc& filter) const;
    // Creates the indexes in one request; an index that exists already is no error.
    Status CreateIndexes(const std::vector<IndexModel>& indexes) const;

private:
    Status find(const BsonDoc& filter, const FindOpts& opts, const detail::DocSink& sink) const;
    Status aggregate(const std::vector<BsonDoc>& pipeline, const detail::DocSink& sink) const;
    Status findOneAndUpdate(const BsonDoc& filter, const BsonDoc& update, const FindOneAndUpdateOpts& opts,
                            const detail::DocSink& sink) const;
    Result<std::string> insertOne(const BsonDoc& doc) const;
    Result<std::vector<std::string>> insertMany(const std::vector<BsonDoc>& docs, const InsertManyOpts& opts) const;
    Result<UpdateResult> replaceOne(const BsonDoc& filter, const BsonDoc& doc, const UpdateOpts& opts) const;
    Result<UpdateResult> update(bool many, const BsonDoc& filter, const BsonDoc& update, const UpdateOpts& opts) const;
    Result<std::int64_t> remove(bool many, const BsonDoc& filter) const;
    template <class Fn>
    auto withCollection(Fn fn) const;

    std::string name_;
    std::optional<Deadline> deadline_;
};

}  // namespace nv::common::db
