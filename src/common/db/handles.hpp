#pragma once
// Owners of the driver's handles, for this package's .cpp files only.
#include "common/utils/deleter.hpp"
#include <mongoc/mongoc.h>

#include <memory>

namespace nv::common::db::detail {

using common::utils::Deleter;
using UriPtr = std::unique_ptr<mongoc_uri_t, Deleter<mongoc_uri_destroy>>;
using PoolPtr = std::unique_ptr<mongoc_client_pool_t, Deleter<mongoc_client_pool_destroy>>;
using CollectionPtr = std::unique_ptr<mongoc_collection_t, Deleter<mongoc_collection_destroy>>;
using CursorPtr = std::unique_ptr<mongoc_cursor_t, Deleter<mongoc_cursor_destroy>>;
using FindAndModifyOptsPtr =
    std::unique_ptr<mongoc_find_and_modify_opts_t, Deleter<mongoc_find_and_modify_opts_destroy>>;
using BulkPtr = std::unique_ptr<mongoc_bulk_operation_t, Deleter<mongoc_bulk_operation_destroy>>;
using ServerPtr = std::unique_ptr<mongoc_server_description_t, Deleter<mongoc_server_description_destroy>>;

// A reply document. The driver initialises it again on every return, which is harmless:
// an empty inline document owns no memory.
struct Reply {
    bson_t doc;
    Reply() { bson_init(&doc); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { bson_destroy(&doc); }
};

}  // namespace nv::common::db::detail
