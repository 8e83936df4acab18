/*
 * Carries out reads, writes and index creation on one named MongoDB collection through the C
 * driver. The operations hand a lambda to withCollection, which settles the deadline, obtains a
 * client, opens the collection and tells the lambda how long the server may work. Found documents
 * are not gathered here but passed one by one to a sink while the client is still held. Driver
 * failures become errors through call::failed, which also looks at the deadline. The BSON views
 * passed to a sink belong to a cursor or a reply, so a sink must copy what it wants to keep.
 */
#include "common/db/collection.hpp"

#include "common/db/db.hpp"
#include "common/db/handles.hpp"
#include "common/db/reach_internal.hpp"

#include <algorithm>
#include <type_traits>

namespace nv::common::db {
namespace {

using detail::CollectionPtr;
using detail::CursorPtr;
using detail::Reply;

// The server is given the time left less this margin (at most half of it): its own
// answer that the time ran out then comes before the socket gives up at the deadline.
constexpr std::int64_t kAnswerMarginMs = 500;

// One call on a collection: the server's share of its time, and what a driver error
// means for it.
struct call {
    // A fixed point in time, set before the wait for a client, so waiting uses up the call's own
    // time.
    Deadline deadline;
    // Milliseconds for the server, at least 1 and no more than the time that was left once the
    // client was obtained.
    std::int64_t maxTimeMs;
    // Returns a bare unexpected, which converts to whatever Result or Status the lambda returns.
    std::unexpected<Error> failed(const bson_error_t& err) const { return detail::CallFailed(err, deadline); }
};

// A pooled connection's socket reads end SelectTimeout after they start, so a call
// whose time left doesn't fit that closely (one that waited more than kLateMs for its
// lock or a pooled client, or one given a longer deadline) runs on a client of its own,
// whose every wait ends by the call's deadline, under the permit it waited for.
constexpr std::int64_t kLateMs = 100;

// True in a window of kLateMs below the pool's timeout. If SelectTimeout were 5 s, 4900 to 5000 ms
// left would fit, while 4899 or 5001 would not.
bool fitsPool(Deadline deadline) {
    constexpr std::int64_t poolMs = std::chrono::milliseconds(SelectTimeout).count();
    const std::int64_t remaining = detail::MsUntil(deadline);
    return remaining <= poolMs && remaining >= poolMs - kLateMs;
}

// The deadline is tested twice because GetClient itself may wait. A call that fitted before the
// wait may be too late after it; the pooled client is then handed to GetClientFor. A failed
// GetClient is returned as it is.
Result<Client> clientBy(Deadline deadline) {
    if (!fitsPool(deadline)) return GetClientFor(deadline);
    auto pooled = GetClient(deadline);
    if (!pooled || fitsPool(deadline)) return pooled;
    return GetClientFor(deadline, std::move(*pooled));
}

// Takes ownership of the cursor, so it is destroyed on every way out, also when the sink stops the
// loop with an error. Each doc is valid only until the next step of the cursor.
Status drain(mongoc_cursor_t* cursor, const detail::DocSink& sink, const call& c) {
    CursorPtr owner(cursor);
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor, &doc))
        if (auto st = sink({doc}); !st) return st;
    bson_error_t err;
    // mongoc_cursor_next returns false both at the end and on failure, so only this call tells
    // them apart. Errors from creating the cursor, such as bad options, surface here too.
    if (mongoc_cursor_error(cursor, &err)) return c.failed(err);
    return {};
}

// A field that is missing or not a number counts as 0. Int32, int64 and double are all accepted,
// so the width the reply uses doesn't matter.
std::int64_t int64Field(const bson_t* doc, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_NUMBER(&it)) return 0;
    return bson_iter_as_int64(&it);
}

// Ids of other types give "". The type is tested first, so ReadOid can't fail and its status is
// dropped. The zero id also reads as "".
std::string oidHex(const bson_iter_t* it) {
    std::string hex;
    if (BSON_ITER_HOLDS_OID(it)) (void)ReadOid(it, hex);
    return hex;
}

// The document with an "_id" of its own: the given one, or a fresh object id put first.
BsonDoc withId(const BsonDoc& doc, std::string& idHex) {
    bson_iter_t it;
    // An "_id" of any type is kept, and a copy of the document is returned. If it isn't an object
    // id, the caller gets "" for it.
    if (bson_iter_init_find(&it, doc.get(), "_id")) {
        idHex = oidHex(&it);
        return doc;
    }
    // The id is made here rather than left to the server, so an insert can return it without
    // reading the reply.
    idHex = NewOid();
    BsonDoc out;
    detail::appendOidValue(out.get(), "_id", Oid{idHex});
    bson_concat(out.get(), doc.get());
    return out;
}

BsonDoc updateOpts(const UpdateOpts& opts) {
    BsonDoc out;
    bson_append_bool(out.get(), "upsert", 6, opts.upsert);
    return out;
}

// A count the reply lacks becomes 0. Without an "upsertedId", which is there only when a document
// was inserted, r.upsertedId keeps its initial value.
UpdateResult updateResult(const bson_t* reply) {
    UpdateResult r;
    r.matched = int64Field(reply, "matchedCount");
    r.modified = int64Field(reply, "modifiedCount");
    r.upserted = int64Field(reply, "upsertedCount");
    bson_iter_t it;
    if (bson_iter_init_find(&it, reply, "upsertedId")) r.upsertedId = oidHex(&it);
    return r;
}

// A missing or non-text name gives "". The returned string is a copy, so it outlives the spec.
std::string indexName(const bson_t* spec) {
    bson_iter_t it;
    return bson_iter_init_find(&it, spec, "name") && BSON_ITER_HOLDS_UTF8(&it) ? bson_iter_utf8(&it, nullptr) : "";
}

}  // namespace

namespace detail {

// ReadValue needs an iterator on a field, which a top-level document doesn't have, so its fields
// are walked here. Of two equal keys at this level the later one wins, while ReadValue keeps the
// first inside nested objects.
Result<json::Value> documentValue(const bson_t* doc) {
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) return Fail("corrupt BSON document");
    boost::json::object obj;
    while (bson_iter_next(&it)) {
        json::Value v;
        if (auto st = ReadValue(&it, v); !st) return std::unexpected(st.error());
        obj[bson_iter_key(&it)] = std::move(v);
    }
    return json::Value(std::move(obj));
}

}  // namespace detail

// Runs fn(collection, call) by the call's deadline.
template <class Fn>
auto Collection::withCollection(Fn fn) const {
    using R = std::invoke_result_t<Fn, mongoc_collection_t*, const call&>;
    const Deadline deadline = deadline_ ? *deadline_ : CallDeadline();
    // Checked before clientBy, so a call that is already late doesn't wait for a client.
    if (detail::MsUntil(deadline) <= 0) return R(Fail(kErrDeadlineExceeded));
    auto client = clientBy(deadline);
    if (!client) return R(std::unexpected(client.error()));
    // Measured again, because obtaining the client may have taken much of the time.
    const std::int64_t remaining = detail::MsUntil(deadline);
    if (remaining <= 0) return R(Fail(kErrDeadlineExceeded));
    // Declared after client and so destroyed before it: the driver wants a collection handle gone
    // before its client is given back.
    CollectionPtr coll(mongoc_client_get_collection(client->get(), Database, name_.c_str()));
    // With 10000 ms left the server gets 9500, with 600 it gets 300. With 1 ms left the half
    // rounds to 0 and the server gets 1, never 0, which MongoDB reads as no limit at all.
    const call c{deadline, remaining - std::min(kAnswerMarginMs, remaining / 2)};
    R result = fn(coll.get(), c);
    // Only a call that succeeded counts; an error, even one the server sent, doesn't.
    if (result) detail::NoteContact();
    return result;
}

// The sink runs inside the call, with the client held and the deadline running. A slow sink uses
// up the time left for fetching further batches, and one that makes a collection call of its own
// takes a second client.
Status Collection::find(const BsonDoc& filter, const FindOpts& opts, const detail::DocSink& sink) const {
    return withCollection([&](mongoc_collection_t* coll, const call& c) -> Status {
        BsonDoc o;
        if (!bson_empty(opts.sort.get())) bson_append_document(o.get(), "sort", 4, opts.sort.get());
        if (!bson_empty(opts.projection.get())) bson_append_document(o.get(), "projection", 10, opts.projection.get());
        // Zero and negative values are not sent, so they mean no skip and, below, no limit.
        if (opts.skip > 0) bson_append_int64(o.get(), "skip", 4, opts.skip);
        if (opts.limit > 0) bson_append_int64(o.get(), "limit", 5, opts.limit);
        bson_append_int64(o.get(), "maxTimeMS", 9, c.maxTimeMs);
        return drain(mongoc_collection_find_with_opts(coll, filter.get(), o.get(), nullptr), sink, c);
    });
}

// Results stream to the sink under the same conditions as in find, and a bad pipeline shows up as
// a cursor error in drain.
Status Collection::aggregate(const std::vector<BsonDoc>& pipeline, const detail::DocSink& sink) const {
    return withCollection([&](mongoc_collection_t* coll, const call& c) -> Status {
        A stages;
        for (const auto& s : pipeline) stages.Add(s);
        BsonDoc o;
        bson_append_int64(o.get(), "maxTimeMS", 9, c.maxTimeMs);
        return drain(mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, stages.get(), o.get(), nullptr), sink, c);
    });
}

Status Collection::findOneAndUpdate(const BsonDoc& filter, const BsonDoc& update, const FindOneAndUpdateOpts& opts,
                                    const detail::DocSink& sink) const {
    return withCollection([&](mongoc_collection_t* coll, const call& c) -> Status {
        detail::FindAndModifyOptsPtr o(mongoc_find_and_modify_opts_new());
        mongoc_find_and_modify_opts_set_update(o.get(), update.get());
        // Collected as an unsigned number because C++ has no |= for a plain enum; it is cast back
        // when the flags are set.
        unsigned flags = MONGOC_FIND_AND_MODIFY_NONE;
        if (opts.upsert) flags |= MONGOC_FIND_AND_MODIFY_UPSERT;
        if (opts.returnNew) flags |= MONGOC_FIND_AND_MODIFY_RETURN_NEW;
        mongoc_find_and_modify_opts_set_flags(o.get(), static_cast<mongoc_find_and_modify_flags_t>(flags));
        if (!bson_empty(opts.sort.get())) mongoc_find_and_modify_opts_set_sort(o.get(), opts.sort.get());
        if (!bson_empty(opts.projection.get())) mongoc_find_and_modify_opts_set_fields(o.get(), opts.projection.get());
        mongoc_find_and_modify_opts_set_max_time_ms(o.get(), static_cast<uint32_t>(c.maxTimeMs));
        Reply reply;
        bson_error_t err;
        if (!mongoc_collection_find_and_modify_with_opts(coll, filter.get(), o.get(), &reply.doc, &err))
            return c.failed(err);
        bson_iter_t it;
        // No match is a success in which the sink is never called, so the caller has to notice
        // that itself. An upsert that inserts without returnNew ends the same way, as there is no
        // earlier document to return.
        if (!bson_iter_init_find(&it, &reply.doc, "value") || !BSON_ITER_HOLDS_DOCUMENT(&it)) return {};
        uint32_t len = 0;
        const uint8_t* data = nullptr;
        bson_iter_document(&it, &len, &data);
        // A view into the reply, which is freed when the lambda returns.
        bson_t value;
        if (!bson_init_static(&value, data, len)) return Fail("corrupt BSON document");
        return sink({&value});
    });
}

// The id returned is the one withId found or made, not one read from the reply: "" when the
// document brought an "_id" that isn't an object id.
Result<std::string> Collection::insertOne(const BsonDoc& doc) const {
    return withCollection([&](mongoc_collection_t* coll, const call& c) -> Result<std::string> {
        std::string id;
        BsonDoc full = withId(doc, id);
        Reply reply;
        bson_error_t err;
        if (!mongoc_collection_insert_one(coll, full.get(), nullptr, &reply.doc, &err)) return c.failed(err);
        return id;
    });
}

Result<std::vector<std::string>> Collection::insertMany(const std::vector<BsonDoc>& docs,
                                                        const InsertManyOpts& opts) const {
    // An empty list succeeds without touching the server; the driver reports an error for a bulk
    // operation with nothing in it.
    if (docs.empty()) return std::vector<std::string>{};
    return withCollection([&](mongoc_collection_t* coll, const call& c) -> Result<std::vector<std::string>> {
        // Sized up front so that ids[i] belongs to docs[i] whatever the outcome of each id.
        std::vector<std::string> ids(docs.size());
        BsonDoc o;
        // Ordered stops at the first document that fails; unordered still tries the rest.
        bson_append_bool(o.get(), "ordered", 7, opts.ordered);
        detail::BulkPtr bulk(mongoc_collection_create_bulk_operation_with_opts(coll, o.get()));
        bson_error_t err;
        for (std::size_t i = 0; i < docs.size(); ++i) {
            const BsonDoc full = withId(docs[i], ids[i]);
            // This only queues the document, so a failure here comes before anything was sent.
            if (!mongoc_bulk_operation_insert_with_opts(bulk.get(), full.get(), nullptr, &err)) return c.failed(err);
        }
        Reply reply;
        // On failure the ids are not returned, although some of the documents may already be
        // stored.
        if (!mongoc_bulk_operation_execute(bulk.get(), &reply.doc, &err)) return c.failed(err);
        return ids;
    });
}

// The driver expects update operators such as $set in change; whole documents go through
// replaceOne. One that matches but changes nothing counts in matched and not in modified.
Result<UpdateResult> Collection::update(bool many, const BsonDoc& filter, const BsonDoc& change,
                                        const UpdateOpts& opts) const {
    return withCollection([&](mongoc_collection_t* coll, const call& c) -> Result<UpdateResult> {
        // No maxTimeMS goes with the updates, replacements, inserts and deletes here, so c serves
        // only to turn errors into results.
        BsonDoc o = updateOpts(opts);
        Reply reply;
        bson_error_t err;
        const bool ok = many ? mongoc_collection_update_many(coll, filter.get(), change.get(), o.get(), &reply.doc, &err)
                             : mongoc_collection_update_one(coll, filter.get(), change.get(), o.get(), &reply.doc, &err);
        if (!ok) return c.failed(err);
        return updateResult(&reply.doc);
    });
}

Result<UpdateResult> Collection::UpdateOne(const BsonDoc& filter, const BsonDoc& change, const UpdateOpts& opts) const {
    return update(false, filter, change, opts);
}

Result<UpdateResult> Collection::UpdateMany(const BsonDoc& filter, const BsonDoc& change, const UpdateOpts& opts) const {
    return update(true, filter, change, opts);
}

// The driver refuses a replacement with update operators at its top level. With upsert, a filter
// that matches nothing inserts doc.
Result<UpdateResult> Collection::replaceOne(const BsonDoc& filter, const BsonDoc& doc, const UpdateOpts& opts) const {
    return withCollection([&](mongoc_collection_t* coll, const call& c) -> Result<UpdateResult> {
        BsonDoc o = updateOpts(opts);
        Reply reply;
        bson_error_t err;
        if (!mongoc_collection_replace_one(coll, filter.get(), doc.get(), o.get(), &reply.doc, &err))
            return c.failed(err);
        return updateResult(&reply.doc);
    });
}

// Deleting nothing is a success with 0. With many set, an empty filter matches, and so deletes,
// every document in the collection.
Result<std::int64_t> Collection::remove(bool many, const BsonDoc& filter) const {
    return withCollection([&](mongoc_collection_t* coll, const call& c) -> Result<std::int64_t> {
        Reply reply;
        bson_error_t err;
        const bool ok = many ? mongoc_collection_delete_many(coll, filter.get(), nullptr, &reply.doc, &err)
                             : mongoc_collection_delete_one(coll, filter.get(), nullptr, &reply.doc, &err);
        if (!ok) return c.failed(err);
        return int64Field(&reply.doc, "deletedCount");
    });
}

Result<std::int64_t> Collection::DeleteOne(const BsonDoc& filter) const { return remove(false, filter); }

Result<std::int64_t> Collection::DeleteMany(const BsonDoc& filter) const { return remove(true, filter); }

Result<std::int64_t> Collection::CountDocuments(const BsonDoc& filter) const {
    return withCollection([&](mongoc_collection_t* coll, const call& c) -> Result<std::int64_t> {
        BsonDoc o;
        bson_append_int64(o.get(), "maxTimeMS", 9, c.maxTimeMs);
        Reply reply;
        bson_error_t err;
        const std::int64_t n = mongoc_collection_count_documents(coll, filter.get(), o.get(), nullptr, &reply.doc, &err);
        // The driver signals failure with -1, so 0 is a valid count.
        if (n < 0) return c.failed(err);
        return n;
    });
}

Result<std::vector<std::string>> Collection::Distinct(std::string_view key, const BsonDoc& filter) const {
    return withCollection([&](mongoc_collection_t* coll, const call& c) -> Result<std::vector<std::string>> {
        // FerretDB refuses "maxTimeMS" here; the socket timeout still bounds the command.
        D cmd{{"distinct", name_}, {"key", key}, {"query", filter}};
        Reply reply;
        bson_error_t err;
        if (!mongoc_collection_read_command_with_opts(coll, cmd.get(), nullptr, nullptr, &reply.doc, &err))
            return c.failed(err);
        std::vector<std::string> out;
        bson_iter_t it, values;
        // A reply without a "values" array gives an empty list, not an error.
        if (bson_iter_init_find(&it, &reply.doc, "values") && BSON_ITER_HOLDS_ARRAY(&it) &&
            bson_iter_recurse(&it, &values)) {
            while (bson_iter_next(&values)) {
                // Only text values are returned: "a", 3, null, "b" yields {"a", "b"}.
                if (!BSON_ITER_HOLDS_UTF8(&values)) continue;
                uint32_t len = 0;
                const char* s = bson_iter_utf8(&values, &len);
                out.emplace_back(s, len);
            }
        }
        return out;
    });
}

Status Collection::CreateIndexes(const std::vector<IndexModel>& indexes) const {
    return withCollection([&](mongoc_collection_t* coll, const call& c) -> Status {
        // FerretDB drops the connection when asked again for several indexes that all exist,
        // so only those whose name is not there yet are asked for (FerretDB doesn't list
        // "sparse", so the name is all that compares); MongoDB answers either form alike.
        std::vector<std::string> have;
        // The existing names are read first, through the same drain as a query, so a failed
        // listing ends the call before any index is requested.
        auto listed = drain(
            mongoc_collection_find_indexes_with_opts(coll, nullptr),
            [&have](detail::DocRef ref) -> Status {
                have.push_back(indexName(ref.doc));
                return {};
            },
            c);
        if (!listed) return listed;
        A specs;
        for (const auto& ix : indexes) {
            // Builds a name from the keys and their directions, for example a_1_b_-1 for {a: 1, b:
            // -1}. The string is allocated by the driver and freed once spec has been built from
            // it.
            char* name = mongoc_collection_keys_to_index_string(ix.keys.get());
            if (!name) return Fail("invalid index keys");  // a key direction that is not an integer or a text
            D spec{{"key", ix.keys}, {"name", std::string_view(name)}};
            bson_free(name);
            if (ix.unique) spec.Add("unique", true);
            if (ix.sparse) spec.Add("sparse", true);
            // An index already there under the same name is left as it is, even if ix asks for
            // another unique or sparse setting. Changing those means dropping the old index first.
            if (std::find(have.begin(), have.end(), indexName(spec.get())) == have.end()) specs.Add(spec);
        }
        // With all the names present there is nothing to ask for, and the server would refuse an
        // empty index list.
        if (bson_empty(specs.get())) return {};
        D cmd{{"createIndexes", name_}, {"indexes", specs}, {"maxTimeMS", c.maxTimeMs}};
        Reply reply;
        bson_error_t err;
        if (!mongoc_collection_write_command_with_opts(coll, cmd.get(), nullptr, &reply.doc, &err))
            return c.failed(err);
        return {};
    });
}

}  // namespace nv::common::db
